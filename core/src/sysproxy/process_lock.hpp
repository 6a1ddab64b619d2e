#pragma once
// An exclusive lock on a file, held across processes: the guardian, the recover mode and a new
// start may otherwise apply and restore the system proxy at the same time.
#include <filesystem>

#include "sysproxy/sys_proxy_error.hpp"
#include "util/result.hpp"

namespace qm {

class ProcessLock {
public:
    // Waits until the lock is free. The lock file is created (mode 0600) when missing; its
    // folder must exist.
    static Result<ProcessLock, SysProxyError> acquire(const std::filesystem::path& path);
    // Fails at once with EWOULDBLOCK's text when another holder has it.
    static Result<ProcessLock, SysProxyError> try_acquire(const std::filesystem::path& path);

    ProcessLock(ProcessLock&& other) noexcept
        : fd_(other.fd_) {
        other.fd_ = -1;
    }
    ProcessLock& operator=(ProcessLock&&) = delete;
    ProcessLock(const ProcessLock&) = delete;
    ~ProcessLock();

private:
    explicit ProcessLock(int fd)
        : fd_(fd) {}
    static Result<ProcessLock, SysProxyError> lock(const std::filesystem::path& path, bool wait);
    int fd_;
};

} // namespace qm
