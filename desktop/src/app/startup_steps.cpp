/*
 * Start-up steps that need no answer from the keychain: reading the marker an update leaves,
 * giving back a system proxy setting that an earlier session left, moving an older autostart entry
 * to the current one, and deciding whether the window shows. Each step logs through the "app"
 * logger and returns only a small result. A marker that reads as valid UTF-8 is deleted on that
 * read, so an update is reported once.
 */
#include "app/startup_steps.hpp"

#include <glib.h>

#include "logging/logging.hpp"
#include "platform/autostart.hpp"
#include "sysproxy/recovery_run_once.hpp"
#include "sysproxy/system_proxy_control.hpp"
#include "util/file.hpp"
#include "util/semver.hpp"
#include "util/utf8.hpp"

namespace qm::app {
namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("app");
    return logger;
}

constexpr const char* kMarkerFile = "update-pending.txt";

// When either side fails to parse as a version, the raw strings must match byte for byte.
bool same_version(std::string_view a, std::string_view b) {
    auto x = parse_semver(a);
    auto y = parse_semver(b);
    return x && y ? *x == *y : a == b;
}

} // namespace

// A missing file or text that is not valid UTF-8 gives nothing and leaves the file where it is. A
// marker naming another version means the update did not complete.
std::optional<std::string> read_update_marker(const std::filesystem::path& data_dir,
                                              std::string_view running_version) {
    const auto path = data_dir / kMarkerFile;
    auto text = read_file(path);
    if (!text || !utf8_valid(*text)) return std::nullopt;
    const std::string marker(utf8_trim(*text));
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (same_version(marker, running_version)) {
        logs().info("updated to {}", marker);
        return marker;
    }
    logs().warn("update to {} did not complete, still on {}", marker, running_version);
    return std::nullopt;
}

// True only when the restore put a setting back. A failed restore, or any other outcome, returns
// false.
bool restore_left_system_proxy(SystemProxyControl& proxy) {
    bool restored = false;
    if (auto done = proxy.restore(); !done) {
        logs().error("startup recovery failed: {}", done.error().display());
    } else if (*done == RestoreOutcome::PutBack) {
        logs().warn("restored system proxy left by a previous session");
        restored = true;
    }
    // Unreadable: what pointed at this machine is off and the restore logged why, but the
    // user's own setting is lost, so nothing is announced as given back.
    if (!proxy.has_recovery()) clear_recovery_run_once();
    return restored;
}

// "\"/opt/q m/app\" --x" gives "/opt/q m/app". "/usr/bin/app %U" gives "/usr/bin/app". With no
// closing quote, the rest of the text is taken. Empty input gives an empty string.
std::string exec_program(std::string_view exec) {
    exec = utf8_trim(exec);
    if (exec.starts_with('"')) {
        exec.remove_prefix(1);
        return std::string(exec.substr(0, exec.find('"')));
    }
    return std::string(exec.substr(0, exec.find(' ')));
}

void migrate_autostart_entry(const std::filesystem::path& autostart_dir,
                             const std::filesystem::path& executable,
                             platform::Autostart& autostart) {
    const auto legacy = autostart_dir / "Quillmark.desktop";
    GKeyFile* file = g_key_file_new();
    std::string exec;
    // A missing or unreadable file leaves `exec` empty, and the migration stops below.
    if (g_key_file_load_from_file(file, legacy.c_str(), G_KEY_FILE_NONE, nullptr)) {
        // The string value unescaped as desktop entries define it.
        if (gchar* value = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) {
            exec = value;
            g_free(value);
        }
    }
    g_key_file_free(file);
    const std::string program = exec_program(exec);
    // Exact comparison: ignoring case could delete another installation's entry.
    if (program.empty() || program != executable.string()) return;
    // The new entry first: a failure leaves the old one, so start at login is never lost.
    if (auto enabled = autostart.enable(); !enabled) {
        logs().warn("re-enabling autostart failed: {}", enabled.error());
        return;
    }
    std::error_code error;
    // False with no error means the file was already gone.
    if (!std::filesystem::remove(legacy, error) || error) {
        logs().warn("autostart migration failed: {}", error ? error.message() : "not removed");
        return;
    }
    logs().info("moved autostart entry to {}", "QuillmarkDesktop");
}

// A just-updated start shows even with --minimized; otherwise either the flag or the setting keeps
// the window hidden.
bool show_window_at_start(bool just_updated, bool started_minimized, bool start_minimized_setting) {
    return just_updated || (!started_minimized && !start_minimized_setting);
}

} // namespace qm::app
