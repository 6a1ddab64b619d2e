#include "app/entry.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/run.hpp"
#include "platform/tray_sweep.hpp"
#include "shell/single_instance.hpp"
#include "sysproxy/guardian_spawn.hpp"
#include "sysproxy/recovery_run_once.hpp"
#include "sysproxy/windows_system_proxy.hpp"
#include "util/folders.hpp"

namespace qm::app {
namespace {

// What the system tells of a process at one look. A live one is known across a reuse of its id
// by its start time in clock ticks since boot (/proc/<pid>/stat, field 22).
struct ProcessLook {
    enum class State { Live, Ended, Unknown } state = State::Unknown;
    std::uint64_t start = 0;
};

ProcessLook look_at_process(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: the fields after it follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state; // field 3
    // A zombie has ended, whoever has yet to reap it.
    if (state == "Z" || state == "X") return {.state = ProcessLook::State::Ended};
    std::string skipped;
    for (int field = 4; field < 22; ++field)
        fields >> skipped;
    std::uint64_t start = 0;
    if (state.empty() || !(fields >> start)) return {};
    return {.state = ProcessLook::State::Live, .start = start};
}

bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

int system_pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

// The logon entry goes only once nothing is left to restore: after a failed restore it is the
// last way back for a machine still pointed at a port that no longer answers.
void clear_entry_when_restored(const SystemProxyControl& proxy) {
    if (!proxy.has_recovery()) clear_recovery_run_once();
}

} // namespace

std::optional<std::uint32_t> parse_guardian_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

EntryMode parse_entry_mode(std::span<const std::string> args) {
    using Kind = EntryMode::Kind;
    if (auto guardian = std::ranges::find(args, "--qm-guardian"); guardian != args.end()) {
        const auto k = static_cast<std::size_t>(guardian - args.begin());
        if (k + 2 >= args.size()) return {.kind = Kind::Quit};
        auto pid = parse_guardian_pid(args[k + 1]);
        if (!pid) return {.kind = Kind::Quit};
        return {.kind = Kind::Guardian, .pid = *pid, .folder = args[k + 2]};
    }
    if (std::ranges::find(args, "--qm-recover") != args.end()) return {.kind = Kind::Recover};
    return {};
}

void wait_for_process_end(std::uint32_t pid, PidfdOpen open_pidfd,
                          std::chrono::milliseconds poll_interval,
                          const std::function<void()>& watching) {
    auto watch_begins = [&] {
        if (watching) watching();
    };
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
    const auto id = static_cast<pid_t>(pid);
    const int fd = open_pidfd ? open_pidfd(id) : system_pidfd_open(id);
    if (fd >= 0) {
        watch_begins();
        pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
        while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(fd);
        return;
    }
    // Only "no such process" means the client has gone. Kernels before 5.3 lack the call and
    // sandboxes may refuse it: then the process is watched by looking at it now and then.
    if (errno == ESRCH) return;
    const ProcessLook first = look_at_process(id);
    if (first.state == ProcessLook::State::Ended) return;
    watch_begins();
    for (;;) {
        if (first.state == ProcessLook::State::Live) {
            // Gone, a zombie, or the same id with another start time (a new process): ours ended.
            const ProcessLook now = look_at_process(id);
            if (now.state != ProcessLook::State::Live || now.start != first.start) return;
        } else if (!process_exists(id)) {
            return;
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

std::filesystem::path fallback_app_data_dir(std::string_view identifier) {
    return xdg_config_home() / std::string(identifier);
}

void run_guardian(std::uint32_t pid, const std::filesystem::path& folder) {
    wait_for_process_end(pid, nullptr, std::chrono::milliseconds(500), report_guardian_watching);
    auto proxy = WindowsSystemProxy::create(folder);
    if (proxy->has_recovery()) {
        (void)proxy->restore();
        clear_entry_when_restored(*proxy);
    }
    platform::purge_dead_tray_icons();
}

void run_recover() {
    const auto folder = fallback_app_data_dir(kAppIdentifier);
    // A running client owns the recovery file and the setting (it dealt with a leftover file at
    // its own start): restoring now would undo its switch. Held while restoring, so that a client
    // starting meanwhile waits for it.
    auto client = shell::SingleInstance::try_hold(folder, kAppIdentifier);
    if (!client) return;
    auto proxy = WindowsSystemProxy::create(folder);
    (void)proxy->restore();
    clear_entry_when_restored(*proxy);
}

int entry_main(int argc, char** argv) {
    if (argc <= 0 || !argv) return run(argc, argv);
    const std::vector<std::string> args(argv, argv + argc);
    const EntryMode mode = parse_entry_mode(args);
    switch (mode.kind) {
    case EntryMode::Kind::Guardian:
        run_guardian(mode.pid, mode.folder);
        return 0;
    case EntryMode::Kind::Recover:
        run_recover();
        return 0;
    case EntryMode::Kind::Quit:
        return 0;
    case EntryMode::Kind::Normal:
        break;
    }
    return run(argc, argv);
}

} // namespace qm::app
