/*
 * Turns a JSON object from the settings screen into a SettingsPatch by reading each listed member
 * through its own converter; an absent or null member stays empty, and the first member that fails
 * to convert ends the whole read with that converter's message and the member's name.
 */
#include "commands/settings_patch.hpp"

#include <fmt/format.h>

#include "commands/args.hpp"

namespace qm::commands {
namespace {

// Returns true and leaves `out` untouched when the member is missing or null; on a failed
// conversion it fills `error`, for example "<converter message> at member `portStart`", and
// returns false.
template <class T>
bool read(const Json& object, const char* key, std::optional<T>& out,
          Result<T, std::string> (*convert)(const Json&), std::string& error) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    auto value = convert(*it);
    if (!value) {
        error = fmt::format("{} at member `{}`", value.error(), key);
        return false;
    }
    out = std::move(*value);
    return true;
}

} // namespace

Result<SettingsPatch, std::string> to_settings_patch(const Json& value) {
    // Anything that is not an object, such as an array or null, is refused before any member is
    // looked up.
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct SettingsPatch"));
    SettingsPatch p;
    std::string error;
    // The && chain stops at the first false, so members after a bad one are never read and `error`
    // holds exactly one message: with both theme 5 and portStart 70000, only theme's error comes
    // back.
    const bool ok =
        read(value, "theme", p.theme, to_text, error) &&
        read(value, "portStart", p.port_start, to_u16, error) &&
        read(value, "bypass", p.bypass, to_text_array, error) &&
        read(value, "autostart", p.autostart, to_bool, error) &&
        read(value, "startMinimized", p.start_minimized, to_bool, error) &&
        read(value, "closeToTray", p.close_to_tray, to_bool, error) &&
        read(value, "notifyExpiry", p.notify_expiry, to_bool, error) &&
        read(value, "autoChangeOnDead", p.auto_change_on_dead, to_bool, error) &&
        read(value, "disableProxyOnError", p.disable_proxy_on_error, to_bool, error) &&
        read(value, "systemProxyOnConnect", p.system_proxy_on_connect, to_bool, error) &&
        read(value, "reconnectOnStart", p.reconnect_on_start, to_bool, error) &&
        read(value, "lastKeyId", p.last_key_id, to_i64, error);
    if (!ok) return std::unexpected(error);
    return p;
}

} // namespace qm::commands
