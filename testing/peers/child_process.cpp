/*
 * Starts child processes for tests with posix_spawnp, using the parent's environment plus
 * overrides. Stdin comes from /dev/null or from a pipe fed with given text, and output goes to a
 * file, to /dev/null or to a pipe that is read back. ChildProcess owns one child: running polls it
 * with waitpid and keeps the first status it reaps, wait polls until a deadline, and stop sends
 * SIGTERM, waits a grace period and then falls back to kill_now, which the destructor also reaches
 * through stop. run_command runs a command to the end and returns its stdout and exit code, and
 * have_program looks a program up along PATH.
 */
#include "peers/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qm::testing {

namespace {

// Entries in extra override inherited ones of the same name. The result is sorted by name, and
// inherited entries without '=' are dropped.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// The pointers point into strings, which must outlive the array and must not be resized. The
// trailing null ends the list as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct Spawned {
    pid_t pid;
    int stdin_fd;  // -1 unless asked for
    int stdout_fd; // -1 unless asked for
};

Spawned spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
              const std::optional<std::filesystem::path>& output, bool want_stdin,
              bool capture_stdout) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto 0 or 1 gives the child a
    // copy without that flag.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (want_stdin) {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (capture_stdout) {
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        // When stdout is captured, stderr is discarded so it does not mix into the captured text.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        // Otherwise both streams go to the output file, opened for append, or to /dev/null. Stderr
        // is duplicated from the new stdout, so the open has to come before the dup2.
        const std::string out = output ? output->string() : "/dev/null";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no blocked signals and default handlers for all of them, whatever the
    // parent blocks or handles. This way the SIGTERM sent by stop takes effect even when the
    // spawning process blocks it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    auto envs = merged_environment(env);
    auto argp = pointers(argv);
    auto envp = pointers(envs);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent closes the child's ends so that reading out_pipe sees end of file once the child
    // exits, and the child sees end of input once write_and_close closes in_pipe[1].
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return {pid, in_pipe[1], out_pipe[0]};
}

// A child that exits without reading all of its input must not end the test with SIGPIPE:
// the signal is held back in this thread while writing and a pending one is taken away.
void write_and_close(int fd, const std::string& text) {
    sigset_t pipe_signal, old_mask;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    bool broken = false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            broken = errno == EPIPE;
            break;
        }
    }
    ::close(fd);
    // A pending SIGPIPE is drained only when the caller did not already block it; otherwise it is
    // left pending for the caller. The zero timeout makes sigtimedwait return at once when nothing
    // is pending.
    if (broken && !sigismember(&old_mask, SIGPIPE)) {
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

} // namespace

ChildProcess::ChildProcess(Options options) {
    // The input is written in full before the constructor returns, so a child that reads a large
    // input slowly holds up construction; a child that exits early only ends the write.
    const bool want_stdin = options.stdin_text.has_value();
    const auto s = spawn(options.argv, options.env, options.output, want_stdin, false);
    pid_ = s.pid;
    if (want_stdin) write_and_close(s.stdin_fd, *options.stdin_text);
}

ChildProcess::~ChildProcess() { stop(); }

// Caches the first reaped status, because a reaped child cannot be waited for again. A failed
// waitpid leaves status_ empty and reports not running.
bool ChildProcess::running() {
    if (status_ || pid_ < 0) return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) status_ = st;
    return r == 0;
}

// Polls every 10 ms. It returns the raw wait status, not an exit code, or an empty value when the
// child is still running at the deadline.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// An already ended child just returns its status. Otherwise SIGTERM goes first, and SIGKILL
// follows only when the child outlives the grace period.
std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!running()) return status_;
    ::kill(pid_, SIGTERM);
    if (auto st = wait(grace)) return st;
    kill_now();
    return status_;
}

void ChildProcess::kill_now() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    // A blocking wait is fine here, because SIGKILL cannot be caught or ignored.
    if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
}

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env) {
    const auto s = spawn(argv, env, std::nullopt, false, true);
    CommandResult result;
    char buf[4096];
    for (;;) {
        // Reads until end of file and retries reads interrupted by a signal; any other error also
        // ends the loop, keeping what was read so far.
        const ssize_t n = ::read(s.stdout_fd, buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(s.stdout_fd);
    int st = 0;
    ::waitpid(s.pid, &st, 0);
    // Uses the exit status of a normal exit, or 128 plus the signal number, so a child killed by
    // SIGKILL (9) reports 137.
    result.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return result;
}

bool have_program(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // Splits PATH on ':' and skips empty parts, so "/usr/bin::/bin" checks /usr/bin and then /bin.
    // A trailing ':' gives an empty last part, which is also skipped before the loop ends.
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

} // namespace qm::testing
