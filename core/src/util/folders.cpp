/*
 * Works out the program's data and log folders from the XDG variables, falling back to folders
 * under the home folder; only absolute values are taken.
 */
#include "util/folders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace qm {

namespace {

std::filesystem::path home_dir() {
    // HOME counts only when absolute; otherwise the password entry's home folder is used, and "/"
    // when neither exists.
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// XDG says relative values are invalid and must be ignored.
std::filesystem::path xdg_dir(const char* variable, const char* fallback_under_home) {
    if (const char* value = std::getenv(variable); value && *value == '/') return value;
    return home_dir() / fallback_under_home;
}

} // namespace

std::filesystem::path xdg_config_home() {
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

AppFolders app_folders() {
    const std::string id(kAppIdentifier);
    return AppFolders{
        .data = xdg_config_home() / id,
        .logs = xdg_dir("XDG_STATE_HOME", ".local/state") / id / "logs",
    };
}

} // namespace qm
