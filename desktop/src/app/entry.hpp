#pragma once
// What this process is, decided from its arguments before anything else exists: the normal
// application, a guardian that gives the proxy setting back when the client it watches ends,
// or the one-shot recovery started at logon. The two recovery modes show nothing, write no log
// and end with status 0 on every path.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qm::app {

struct EntryMode {
    enum class Kind {
        Normal,   // the desktop application
        Guardian, // --qm-guardian <pid> <folder>
        Recover,  // --qm-recover
        Quit,     // a malformed guardian tail: end at once, change nothing
    };
    Kind kind = Kind::Normal;
    std::uint32_t pid = 0;
    std::filesystem::path folder;

    friend bool operator==(const EntryMode&, const EntryMode&) = default;
};

// `args` holds every argument, the program path first. Arguments compare as bytes; the folder
// is taken as given.
EntryMode parse_entry_mode(std::span<const std::string> args);

// "+42", "42": an unsigned 32-bit decimal; nothing for anything else.
std::optional<std::uint32_t> parse_guardian_pid(std::string_view text);

// Opens a process descriptor of `pid` (pidfd_open); -1 with errno set on failure.
using PidfdOpen = int (*)(pid_t pid);

// Blocks until process `pid` ends: on its process descriptor, or, where the system cannot give
// one (ENOSYS, EPERM), by looking at the process every `poll_interval`. Returns at once when the
// process is not there or has ended (a zombie). `open_pidfd` null: the system call. `watching`
// runs once the wait has begun, never when the process had already ended.
void wait_for_process_end(std::uint32_t pid, PidfdOpen open_pidfd,
                          std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500),
                          const std::function<void()>& watching = {});

// Waits for process `pid` to end (not at all when it is not there), then restores the
// proxy setting from `folder`/recovery.json when that file exists.
void run_guardian(std::uint32_t pid, const std::filesystem::path& folder);

// Restores the proxy setting from the data folder of a normal start, unless a client of this
// user runs (it holds the single-instance lock).
void run_recover();

// The per-user data folder of a normal start: $XDG_CONFIG_HOME (or ~/.config) joined with
// `identifier`. Never a shared folder: whatever lies there is written into the user's settings.
std::filesystem::path fallback_app_data_dir(std::string_view identifier);

// The process entry: dispatches on the mode. Returns the exit status.
int entry_main(int argc, char** argv);

} // namespace qm::app
