#include "shell/process_restart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <glib.h>
#include <linux/close_range.h>
#include <unistd.h>

#include "sysproxy/guardian_spawn.hpp"

namespace qm::shell {
namespace {

// The new image must not inherit our descriptors: a helper process of the web view whose
// connection stayed open across the exec would live on beside the new copy's own.
void close_descriptors_on_exec() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || end == entry->d_name || fd < 3 || fd == own) continue;
        int flags = fcntl(int(fd), F_GETFD);
        if (flags >= 0) fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(dir);
}

} // namespace

void adopt_leftover_children() {
    const auto self = std::to_string(getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        if (close == std::string::npos || close + 4 >= text.size()) continue;
        auto ppid_start = text.find(' ', close + 3);
        if (ppid_start == std::string::npos) continue;
        auto ppid_end = text.find(' ', ppid_start + 1);
        if (text.substr(ppid_start + 1, ppid_end - ppid_start - 1) != self) continue;
        // The guardian still watches this pid: counted, so that a switch-on starts no second one.
        if (adopt_guardian(std::stoi(name))) continue;
        g_child_watch_add(
            std::stoi(name), [](GPid, gint, gpointer) {}, nullptr);
    }
}

std::filesystem::path current_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

Result<void, Failure> replace_process(const std::filesystem::path& program,
                                      const std::vector<std::string>& args) {
    if (program.empty()) return fail("the program's own file is unknown");
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    close_descriptors_on_exec();
    execv(program.c_str(), argv.data());
    return fail("cannot start " + program.string() + ": " + std::strerror(errno));
}

} // namespace qm::shell
