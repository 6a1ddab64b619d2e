#pragma once
// Steps of the start-up routine that stand on their own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {
class SystemProxyControl;
}

namespace qm::platform {
class Autostart;
}

namespace qm::app {

// `update-pending.txt` of the data folder, left by the installer with the version it put in
// place. Read, trimmed and deleted; the version when it is the running one (equal as semantic
// versions, else as texts), none otherwise. An unreadable file is left where it is.
std::optional<std::string> read_update_marker(const std::filesystem::path& data_dir,
                                              std::string_view running_version);

// A system proxy left by a previous run put back before anything touches the network; the
// logon entry goes only when nothing is left to restore. True only when the saved setting went
// back.
bool restore_left_system_proxy(SystemProxyControl& proxy);

// Moves an autostart entry of older versions (`Quillmark.desktop` in `autostart_dir`) that
// starts exactly `executable` to the entry `autostart` owns. An entry of another installation
// is left alone.
void migrate_autostart_entry(const std::filesystem::path& autostart_dir,
                             const std::filesystem::path& executable,
                             platform::Autostart& autostart);

// The program an Exec value starts: the text inside a leading double quote, else up to the
// first space (the value trimmed first).
std::string exec_program(std::string_view exec);

// Whether the window shows at start: always just after an update, else unless started
// minimized (by argument or by the setting).
bool show_window_at_start(bool just_updated, bool started_minimized, bool start_minimized_setting);

} // namespace qm::app
