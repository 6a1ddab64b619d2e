#include "sysproxy/guardian_spawn.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace qm {

std::vector<std::string> guardian_arguments(const std::filesystem::path& exe, std::uint32_t pid,
                                            const std::filesystem::path& data_dir) {
    return {exe.string(), "--qm-guardian", std::to_string(pid), data_dir.string()};
}

Result<std::int64_t, Failure> spawn_guardian(const std::filesystem::path& exe, std::uint32_t pid,
                                             const std::filesystem::path& data_dir) {
    auto args = guardian_arguments(exe, pid, data_dir);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A session of its own: the terminal or desktop session ending does not take it along.
    // Signals as a fresh program has them, whatever this process blocks or ignores.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int rc = ::posix_spawn(&child, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(fmt::format("{}: {}", exe.string(), std::strerror(rc)));
    // Reaped whenever it ends; until then the thread only waits.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return static_cast<std::int64_t>(child);
}

} // namespace qm
