#pragma once
// Where the program keeps its files. One answer for the normal start, the guardian and the
// recover mode alike, so that each finds what the others wrote.
#include <filesystem>
#include <string_view>

namespace qm {

inline constexpr std::string_view kAppIdentifier = "com.quillmark.desktop";

struct AppFolders {
    std::filesystem::path data; // settings, recovery file, update marker, web storage
    std::filesystem::path logs; // daily log files
};

// $XDG_CONFIG_HOME/<id> and $XDG_STATE_HOME/<id>/logs, with the XDG defaults under $HOME.
// Relative XDG values are ignored, as the XDG rules say. Nothing is created here.
AppFolders app_folders();

// $XDG_CONFIG_HOME (or ~/.config): the parent of autostart entries.
std::filesystem::path xdg_config_home();

} // namespace qm
