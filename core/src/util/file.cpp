/*
 * Writes, reads and creates the program's files with plain POSIX calls, reporting each failure as
 * a Failure message built from errno. write_file_atomic writes a sibling ".tmp" file, flushes it
 * and renames it over the target, so a reader sees either the old contents or the whole new ones.
 * read_file collects the whole file, and create_private_dir makes a folder tree and sets the last
 * folder's mode.
 */
#include "util/file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qm {

namespace {

std::string errno_text(const char* what, const std::filesystem::path& path) {
    return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

// Repeats short writes until all data is written; a write interrupted by a signal is retried, and
// any other error stops the loop with errno still set for the caller.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

Result<void, Failure> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                        mode_t mode) {
    std::filesystem::path tmp = path;
    // The temporary file sits in the same folder as the target, so the rename stays within one
    // file system.
    tmp += ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(errno_text("cannot create", tmp));
    // An existing temporary file keeps its old mode through O_CREAT; set ours explicitly.
    const bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, data) && ::fsync(fd) == 0;
    // The message is built before close and unlink, either of which may overwrite errno.
    const std::string error = ok ? std::string() : errno_text("cannot write", tmp);
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        return fail(error);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Captured before unlink changes errno; the rename failed, so whatever stood at the target
        // is untouched.
        const std::string rename_error = errno_text("cannot replace", path);
        ::unlink(tmp.c_str());
        return fail(rename_error);
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<std::string, Failure> read_file(const std::filesystem::path& path) {
    // Plain reads, so that a read error (a folder in the file's place, an I/O error) is an
    // error rather than an empty or cut-short text.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text("cannot open", path));
    std::string data;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            data.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const std::string error = errno_text("cannot read", path);
            ::close(fd);
            return fail(error);
        }
    }
    ::close(fd);
    return data;
}

Result<void, Failure> create_private_dir(const std::filesystem::path& path, mode_t mode) {
    std::error_code ec;
    // An existing folder is not an error; only the last folder gets chmod, and its parents keep
    // the mode creation gave them.
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", path.string(), ec.message()));
    if (::chmod(path.c_str(), mode) != 0) return fail(errno_text("cannot set the mode of", path));
    return {};
}

} // namespace qm
