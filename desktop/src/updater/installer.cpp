/*
 * Writes a new release into a temporary file beside the program's own executable, then renames it
 * over that executable. `mkostemp` creates the file; it is filled, fsynced and made executable,
 * and after the rename the folder is fsynced too. A process-wide set holds each temporary file
 * from its creation until it is renamed or removed, so `remove_unfinished_releases` can unlink
 * whatever is still there at exit. `sweep_leftover_releases` removes files that match the same
 * name pattern and were left by earlier runs. `PreparedExecutable` owns its file: the destructor
 * unlinks it unless `put_in_place` or a move has emptied the path.
 */
#include "updater/installer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qm::updater {
namespace {

// Builds messages such as "cannot flush <name>: " followed by strerror's text for the errno the
// caller saved.
std::string error_text(std::string what, int error) {
    return what + ": " + std::strerror(error);
}

// `write` may write fewer bytes than asked, so this loops until the view is empty. EINTR retries;
// any other error returns false and leaves errno for the caller to read at once.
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

// The releases prepared and not yet put in place or removed, by this process.
struct Unfinished {
    std::mutex mutex;
    std::set<std::string> files;

    static Unfinished& get() {
        // Never deleted, so static destruction at exit cannot tear down the mutex or the set while
        // the exit path still uses them.
        static Unfinished* unfinished = new Unfinished(); // used up to the last exit step
        return *unfinished;
    }
    void add(const std::string& file) {
        std::lock_guard lock(mutex);
        files.insert(file);
    }
    void forget(const std::string& file) {
        std::lock_guard lock(mutex);
        files.erase(file);
    }
};

// For an executable /opt/app/qm this gives ".qm.update-". `write` appends six X's to it and the
// sweep matches the same prefix, so both must stay in step.
std::string prepared_prefix(const std::filesystem::path& executable) {
    return "." + executable.filename().string() + ".update-";
}

} // namespace

Result<PreparedExecutable, Failure>
PreparedExecutable::write(const std::filesystem::path& executable, std::string_view bytes) {
    // A bare file name has no parent, so there would be no folder to write the release beside.
    if (executable.empty() || !executable.has_parent_path())
        return fail("the program's own file is unknown");
    const auto folder = executable.parent_path();
    // The file goes in the executable's own folder so that the later rename stays on one
    // filesystem.
    std::string name = (folder / (prepared_prefix(executable) + "XXXXXX")).string();
    // `mkostemp` rewrites the XXXXXX inside `name`'s buffer, so afterwards `name` holds the real
    // path.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(error_text("cannot create a file in " + folder.string(), errno));
    // Registered straight after creation, so an exit during the write steps still finds and
    // removes it.
    Unfinished::get().add(name);
    // Saves errno first, because `close` and `unlink` may overwrite it. Then it undoes both the
    // creation and the registration.
    auto give_up = [&](std::string what) {
        const int error = errno;
        ::close(fd);
        ::unlink(name.c_str());
        Unfinished::get().forget(name);
        return fail(error_text(std::move(what), error));
    };
    if (!write_all(fd, bytes)) return give_up("cannot write " + name);
    if (::fsync(fd) != 0) return give_up("cannot flush " + name);
    if (::fchmod(fd, 0755) != 0) return give_up("cannot make " + name + " executable");
    // Not routed through `give_up`, which would close `fd` a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(name.c_str());
        Unfinished::get().forget(name);
        return fail(error_text("cannot close " + name, error));
    }
    // From here the object owns the file, and its destructor removes it unless `put_in_place`
    // renames it.
    return PreparedExecutable(executable, name);
}

// Emptying `other.file_` stops the moved-from object's destructor from unlinking a file that now
// belongs here.
PreparedExecutable::PreparedExecutable(PreparedExecutable&& other) noexcept
    : executable_(std::move(other.executable_))
    , file_(std::exchange(other.file_, {})) {}

// An empty `file_` means the file was renamed or moved away. Otherwise the unused release is
// unlinked and dropped from the exit list.
PreparedExecutable::~PreparedExecutable() {
    if (file_.empty()) return;
    ::unlink(file_.c_str());
    Unfinished::get().forget(file_.string());
}

// A second call, or a call on a moved-from object, fails without touching the executable.
Result<void, Failure> PreparedExecutable::put_in_place() {
    if (file_.empty()) return fail("the new program file is gone");
    if (::rename(file_.c_str(), executable_.c_str()) != 0)
        return fail(error_text("cannot replace " + executable_.string(), errno));
    // After a successful rename the release no longer needs removal at exit. Clearing `file_`
    // makes the destructor and later calls treat it as done.
    Unfinished::get().forget(file_.string());
    file_.clear();
    // The rename itself must reach the disk before the process ends.
    if (int dir = ::open(executable_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    // A failed open or directory fsync is not reported, since the rename itself has already
    // succeeded.
    return {};
}

// The lock is held across the whole loop, so no `add` or `forget` can interleave with the
// unlinking.
void remove_unfinished_releases() {
    auto& unfinished = Unfinished::get();
    std::lock_guard lock(unfinished.mutex);
    for (const auto& file : unfinished.files)
        ::unlink(file.c_str());
    unfinished.files.clear();
}

// Scans only the executable's folder, without recursion. A path with no parent gives 0 without
// scanning.
int sweep_leftover_releases(const std::filesystem::path& executable) {
    if (executable.empty() || !executable.has_parent_path()) return 0;
    const std::string prefix = prepared_prefix(executable);
    int removed = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(executable.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        // mkostemp's six letters and digits after our own prefix, in a file of this user's.
        const auto made_by_us = [&] {
            // For example, ".qm.update-a1B2c3" matches the prefix ".qm.update-": its length is the
            // prefix plus 6, and all six trailing characters are letters or digits.
            return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
                   std::ranges::all_of(name.substr(prefix.size()), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                              (c >= 'A' && c <= 'Z');
                   });
        };
        struct stat st {};
        // `lstat` does not follow links, so a symlink with a matching name fails `S_ISREG` and is
        // kept. Files owned by another user are kept too.
        if (!made_by_us() || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::getuid())
            continue;
        // Only successful unlinks are counted.
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    return removed;
}

// If `write` fails, nothing is renamed. If `put_in_place` fails, `prepared`'s destructor removes
// the temporary file as it goes out of scope.
Result<void, Failure> replace_executable(const std::filesystem::path& executable,
                                         std::string_view bytes) {
    auto prepared = PreparedExecutable::write(executable, bytes);
    if (!prepared) return std::unexpected(prepared.error());
    return prepared->put_in_place();
}

} // namespace qm::updater
