/*
 * Manages the XDG autostart entry as a desktop file in the autostart folder. enable creates the
 * folder if needed and writes the entry atomically, disable removes it, and is_enabled parses it
 * with GLib's key-file reader. The entry's path is fixed at construction from the folder and the
 * entry name.
 */
#include "platform/autostart.hpp"

#include <glib.h>

#include "sysproxy/recovery_run_once.hpp"
#include "util/desktop_entry.hpp"
#include "util/file.hpp"
#include "util/folders.hpp"

namespace qm::platform {
namespace {

constexpr const char* kEntryName = "QuillmarkDesktop.desktop";

} // namespace

XdgAutostart::XdgAutostart(std::filesystem::path autostart_dir, std::filesystem::path executable)
    : autostart_dir_(std::move(autostart_dir))
    , entry_path_(autostart_dir_ / kEntryName)
    , executable_(std::move(executable)) {}

std::unique_ptr<XdgAutostart> XdgAutostart::for_user() {
    // Without a known running executable, the entry falls back to the bare name quillmark.
    return std::make_unique<XdgAutostart>(xdg_config_home() / "autostart",
                                          running_executable().value_or("quillmark"));
}

Result<void, std::string> XdgAutostart::enable() {
    std::error_code error;
    // create_directories reports no error when the folder already exists, so enabling twice works.
    std::filesystem::create_directories(autostart_dir_, error);
    if (error) return std::unexpected(autostart_dir_.string() + ": " + error.message());
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Quillmark\n"
                              "Exec=" +
                              desktop_exec_argument(executable_.string()) +
                              " --minimized\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n";
    // Written atomically with mode 0644, so a reader never sees a half-written entry.
    auto written = write_file_atomic(entry_path_, entry, 0644);
    if (!written) return std::unexpected(written.error().message);
    return {};
}

Result<void, std::string> XdgAutostart::disable() {
    std::error_code error;
    // remove reports no error for a missing file, so disabling an entry that is absent succeeds.
    std::filesystem::remove(entry_path_, error);
    if (error) return std::unexpected(entry_path_.string() + ": " + error.message());
    return {};
}

Result<bool, std::string> XdgAutostart::is_enabled() const {
    std::error_code error;
    if (!std::filesystem::exists(entry_path_, error)) {
        if (error) return std::unexpected(entry_path_.string() + ": " + error.message());
        return false;
    }
    GKeyFile* file = g_key_file_new();
    GError* failure = nullptr;
    bool ok = g_key_file_load_from_file(file, entry_path_.c_str(), G_KEY_FILE_NONE, &failure);
    Result<bool, std::string> answer = true;
    if (!ok) {
        answer = std::unexpected(std::string(failure ? failure->message : "unreadable entry"));
    } else {
        // The error is discarded, so a missing Hidden key or one that isn't a boolean reads as
        // false, and such an entry counts as enabled.
        gboolean hidden = g_key_file_get_boolean(file, "Desktop Entry", "Hidden", nullptr);
        answer = !hidden;
    }
    if (failure) g_error_free(failure);
    g_key_file_free(file);
    return answer;
}

} // namespace qm::platform
