#pragma once
// The partial settings change the settings screen sends: every member optional, an absent or
// null member leaves its setting alone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qm::commands {

struct SettingsPatch {
    std::optional<std::string> theme;
    std::optional<std::uint16_t> port_start;
    std::optional<std::vector<std::string>> bypass;
    std::optional<bool> autostart;
    std::optional<bool> start_minimized;
    std::optional<bool> close_to_tray;
    std::optional<bool> notify_expiry;
    std::optional<bool> auto_change_on_dead;
    std::optional<bool> disable_proxy_on_error;
    std::optional<bool> system_proxy_on_connect;
    std::optional<bool> reconnect_on_start;
    std::optional<std::int64_t> last_key_id;
};

// Strict: a member of the wrong type (portStart 70000, theme 5) fails the whole patch with the
// reader's description; members not listed are ignored.
Result<SettingsPatch, std::string> to_settings_patch(const Json& value);

} // namespace qm::commands
