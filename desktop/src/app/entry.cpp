#include "app/entry.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "app/run.hpp"
#include "platform/tray_sweep.hpp"
#include "sysproxy/recovery_run_once.hpp"
#include "sysproxy/windows_system_proxy.hpp"
#include "util/folders.hpp"

namespace qm::app {
namespace {

// Blocks until the process ends. A process that cannot be watched (ended, never existed, not
// ours to see) is not waited for.
void wait_for_process_end(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
    if (fd < 0) return;
    pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
    while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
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

std::filesystem::path fallback_app_data_dir(std::string_view identifier) {
    return xdg_config_home() / std::string(identifier);
}

void run_guardian(std::uint32_t pid, const std::filesystem::path& folder) {
    wait_for_process_end(pid);
    auto proxy = WindowsSystemProxy::create(folder);
    if (proxy->has_recovery()) {
        (void)proxy->restore();
        clear_entry_when_restored(*proxy);
    }
    platform::purge_dead_tray_icons();
}

void run_recover() {
    auto proxy = WindowsSystemProxy::create(fallback_app_data_dir(kAppIdentifier));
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
