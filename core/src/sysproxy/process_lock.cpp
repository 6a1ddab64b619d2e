/*
 * Takes an exclusive flock on a file, which is opened or else created with mode 0600. acquire
 * blocks until the lock is free and try_acquire fails at once; both go through lock. The returned
 * ProcessLock owns the descriptor, so the lock lasts exactly as long as that object or whatever it
 * was moved into.
 */
#include "sysproxy/process_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qm {

Result<ProcessLock, SysProxyError> ProcessLock::lock(const std::filesystem::path& path, bool wait) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(io_error(path.string(), errno));
    int op = LOCK_EX | (wait ? 0 : LOCK_NB);
    while (::flock(fd, op) != 0) {
        // A signal that cuts a blocking wait short is retried rather than reported as a failure.
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return std::unexpected(io_error(path.string(), err));
    }
    return ProcessLock(fd);
}

Result<ProcessLock, SysProxyError> ProcessLock::acquire(const std::filesystem::path& path) {
    return lock(path, true);
}

Result<ProcessLock, SysProxyError> ProcessLock::try_acquire(const std::filesystem::path& path) {
    return lock(path, false);
}

ProcessLock::~ProcessLock() {
    if (fd_ >= 0) ::close(fd_); // closing the last descriptor releases the lock
}

} // namespace qm
