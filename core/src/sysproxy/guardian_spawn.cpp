#include "sysproxy/guardian_spawn.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace qm {

std::vector<std::string> guardian_arguments(const std::filesystem::path& exe, std::uint32_t pid,
                                            const std::filesystem::path& data_dir) {
    return {exe.string(), "--qm-guardian", std::to_string(pid), data_dir.string()};
}

namespace {

// The descriptor the guardian reports on, the same in every guardian.
constexpr int kReadyFd = 3;

// The guardians of this process not reaped yet. Never destroyed: a reaper may end after exit
// has begun.
struct RunningGuardians {
    std::mutex mutex;
    std::set<pid_t> pids;

    static RunningGuardians& get() {
        static RunningGuardians* running = new RunningGuardians();
        return *running;
    }
};

// Waits for the guardian's one byte; an error text when it ends or stays silent.
std::optional<std::string> await_ready(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return fmt::format("it did not report watching within {} ms", limit.count());
        pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
        const int polled = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) continue;
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) return std::nullopt;
        return std::string("it ended before it watched");
    }
}

// Counts our child `child` as a running guardian and reaps it whenever it ends; until then the
// thread only waits. Its id is no longer counted from then on, before the system can give it to
// another process.
void count_until_reaped(pid_t child) {
    {
        auto& running = RunningGuardians::get();
        std::lock_guard lock(running.mutex);
        running.pids.insert(child);
    }
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        auto& running = RunningGuardians::get();
        std::lock_guard lock(running.mutex);
        running.pids.erase(child);
    }).detach();
}

// The arguments a process was started with; empty once it has ended.
std::vector<std::string> command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');)
        args.push_back(std::move(arg));
    return args;
}

} // namespace

bool adopt_guardian(std::int64_t child) {
    const auto args = command_line(static_cast<pid_t>(child));
    if (args.size() < 4 || args[1] != "--qm-guardian" || args[2] != std::to_string(::getpid()))
        return false;
    count_until_reaped(static_cast<pid_t>(child));
    return true;
}

Result<std::int64_t, Failure> spawn_guardian(const std::filesystem::path& exe, std::uint32_t pid,
                                             const std::filesystem::path& data_dir,
                                             std::chrono::milliseconds ready_limit) {
    auto args = guardian_arguments(exe, pid, data_dir);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    const std::string ready_entry = std::string(kGuardianReadyVariable) + "=";
    for (char** e = environ; e && *e; ++e)
        if (!std::string_view(*e).starts_with(ready_entry)) env_text.emplace_back(*e);
    env_text.push_back(ready_entry + std::to_string(kReadyFd));
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kReadyFd + 1);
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
    const int rc = ::posix_spawn(&child, exe.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(ready[1]);
    if (rc != 0) {
        ::close(ready[0]);
        return fail(fmt::format("{}: {}", exe.string(), std::strerror(rc)));
    }
    count_until_reaped(child);
    auto silent = await_ready(ready[0], ready_limit);
    ::close(ready[0]);
    if (silent) return fail(fmt::format("guardian {} (pid {}): {}", exe.string(), child, *silent));
    return static_cast<std::int64_t>(child);
}

bool guardian_running() {
    auto& running = RunningGuardians::get();
    std::lock_guard lock(running.mutex);
    return !running.pids.empty();
}

void report_guardian_watching() {
    const char* named = std::getenv(kGuardianReadyVariable);
    if (!named || std::string_view(named) != std::to_string(kReadyFd)) return;
    ::unsetenv(kGuardianReadyVariable);
    // Only a pipe is ours to answer on: a descriptor 3 of any other kind is left alone.
    struct stat st {};
    if (::fstat(kReadyFd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    // The client stops listening after a while and closes its end: a late report must not end
    // the guardian with SIGPIPE. Held back for this write, and a raised one taken away unseen.
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    ssize_t written = 0;
    while ((written = ::write(kReadyFd, "1", 1)) < 0 && errno == EINTR) {
    }
    if (written < 0 && errno == EPIPE && !sigismember(&before, SIGPIPE)) {
        const timespec now{};
        while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(kReadyFd);
}

} // namespace qm
