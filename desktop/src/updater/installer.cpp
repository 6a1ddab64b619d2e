#include "updater/installer.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qm::updater {
namespace {

std::string error_text(std::string what, int error) {
    return what + ": " + std::strerror(error);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

Result<PreparedExecutable, Failure>
PreparedExecutable::write(const std::filesystem::path& executable, std::string_view bytes) {
    if (executable.empty() || !executable.has_parent_path())
        return fail("the program's own file is unknown");
    const auto folder = executable.parent_path();
    std::string name =
        (folder / ("." + executable.filename().string() + ".update-XXXXXX")).string();
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(error_text("cannot create a file in " + folder.string(), errno));
    auto give_up = [&](std::string what) {
        const int error = errno;
        ::close(fd);
        ::unlink(name.c_str());
        return fail(error_text(std::move(what), error));
    };
    if (!write_all(fd, bytes)) return give_up("cannot write " + name);
    if (::fsync(fd) != 0) return give_up("cannot flush " + name);
    if (::fchmod(fd, 0755) != 0) return give_up("cannot make " + name + " executable");
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(name.c_str());
        return fail(error_text("cannot close " + name, error));
    }
    return PreparedExecutable(executable, name);
}

PreparedExecutable::PreparedExecutable(PreparedExecutable&& other) noexcept
    : executable_(std::move(other.executable_))
    , file_(std::exchange(other.file_, {})) {}

PreparedExecutable::~PreparedExecutable() {
    if (!file_.empty()) ::unlink(file_.c_str());
}

Result<void, Failure> PreparedExecutable::put_in_place() {
    if (file_.empty()) return fail("the new program file is gone");
    if (::rename(file_.c_str(), executable_.c_str()) != 0)
        return fail(error_text("cannot replace " + executable_.string(), errno));
    file_.clear();
    // The rename itself must reach the disk before the process ends.
    if (int dir = ::open(executable_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Result<void, Failure> replace_executable(const std::filesystem::path& executable,
                                         std::string_view bytes) {
    auto prepared = PreparedExecutable::write(executable, bytes);
    if (!prepared) return std::unexpected(prepared.error());
    return prepared->put_in_place();
}

} // namespace qm::updater
