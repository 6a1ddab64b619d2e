// get_settings, save_settings and reset_bypass: the settings screen's reads and changes.
#include <fmt/format.h>

#include "app/window_ops.hpp"
#include "commands/bodies.hpp"
#include "commands/settings_patch.hpp"
#include "localapi/port_rules.hpp"
#include "platform/autostart.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "state/apply_bypass.hpp"
#include "util/utf8.hpp"

namespace qm::commands {
namespace {

// Inclusive bounds for the first port of the range, checked in check_patch.
constexpr std::uint16_t kLowestPortStart = 1024;
constexpr std::uint16_t kHighestPortStart = 64000;

bool is_theme(std::string_view theme) {
    return theme == "system" || theme == "light" || theme == "dark";
}

// Each entry is trimmed and emptied entries are dropped, so {" a ", "", "  "} becomes {"a"}.
std::vector<std::string> trimmed_entries(const std::vector<std::string>& entries) {
    std::vector<std::string> kept;
    for (const auto& entry : entries)
        if (auto trimmed = utf8_trim(entry); !trimmed.empty()) kept.emplace_back(trimmed);
    return kept;
}

// Fields absent from the patch keep their values. s.ports is cleared only when the caller found a
// different port start.
void apply_patch(Settings& s, const SettingsPatch& p, bool port_range_changed) {
    if (p.theme) s.theme = *p.theme;
    if (p.port_start) s.port_start = *p.port_start;
    if (p.bypass) s.bypass = trimmed_entries(*p.bypass);
    // Each pair links a patch optional to its settings field, so a flag changes only when the
    // patch carries it.
    for (auto [given, field] : {std::pair{&p.autostart, &s.autostart},
                                {&p.start_minimized, &s.start_minimized},
                                {&p.close_to_tray, &s.close_to_tray},
                                {&p.notify_expiry, &s.notify_expiry},
                                {&p.auto_change_on_dead, &s.auto_change_on_dead},
                                {&p.disable_proxy_on_error, &s.disable_proxy_on_error},
                                {&p.system_proxy_on_connect, &s.system_proxy_on_connect},
                                {&p.reconnect_on_start, &s.reconnect_on_start}})
        if (*given) *field = **given;
    if (p.last_key_id) s.last_key_id = *p.last_key_id;
    // Keys take ports from the new range when they next connect; open ports stay as they are.
    if (port_range_changed) s.ports.clear();
}

// The checks before anything changes; the first failing one answers.
std::optional<AppError> check_patch(AppState& state, const SettingsPatch& patch) {
    // The theme is checked before the port start, and the first failure is the answer.
    if (patch.theme && !is_theme(*patch.theme))
        return AppError("validation", "Chủ đề không hợp lệ.");
    if (patch.port_start) {
        if (*patch.port_start < kLowestPortStart || *patch.port_start > kHighestPortStart)
            return AppError("validation", "Cổng bắt đầu phải trong khoảng 1024–64000.");
        // The port conflict is checked against a copy of the current settings, and only while the
        // local API is enabled.
        const Settings current = state.settings();
        if (current.local_api_enabled &&
            localapi::validate_api_port(current.local_api_port, *patch.port_start))
            return AppError("validation",
                            "Dải cổng mới chứa cổng API nội bộ {}. Đổi cổng API trong tab API "
                            "trước.",
                            current.local_api_port);
    }
    return std::nullopt;
}

} // namespace

OrderedJson settings_for_ui(AppState& state, const platform::Autostart& autostart) {
    const Settings s = state.settings();
    // The system's word wins: the user may have removed or hidden the entry.
    const auto registered = autostart.is_enabled();
    OrderedJson view = OrderedJson::object();
    view["theme"] = s.theme;
    view["portStart"] = s.port_start;
    view["bypass"] = s.bypass;
    view["autostart"] = registered ? *registered : s.autostart;
    view["startMinimized"] = s.start_minimized;
    view["closeToTray"] = s.close_to_tray;
    view["notifyExpiry"] = s.notify_expiry;
    view["autoChangeOnDead"] = s.auto_change_on_dead;
    view["disableProxyOnError"] = s.disable_proxy_on_error;
    view["systemProxyOnConnect"] = s.system_proxy_on_connect;
    view["reconnectOnStart"] = s.reconnect_on_start;
    // The view carries apiBase but no local API fields.
    view["apiBase"] = s.api_base;
    return view;
}

Outcome get_settings(Call& call) {
    return settings_for_ui(*call.state, *call.services->autostart);
}

Outcome reset_bypass(Call& call) {
    AppState& state = *call.state;
    {
        // The block releases the settings lock before apply_bypass runs and before settings_for_ui
        // reads the settings again.
        auto settings = state.lock_settings();
        settings->bypass = Settings::defaults().bypass;
        state.save_settings(*settings);
    }
    apply_bypass(state);
    return settings_for_ui(state, *call.services->autostart);
}

// Validates the patch, changes autostart, posts the theme, saves the settings, applies the bypass
// and switches the system proxy, then refreshes the tray. A failing check or autostart change
// leaves everything unchanged. A failing proxy switch returns after the settings were already
// saved.
boost::asio::awaitable<Outcome> save_settings(Call call) {
    auto patch = call.args.required<SettingsPatch>("patch", to_settings_patch);
    if (!patch) co_return bridge_error(patch.error());
    AppState& state = *call.state;
    const auto& services = *call.services;

    if (auto refused = check_patch(state, *patch)) co_return std::unexpected(*refused);
    if (patch->autostart) {
        // Asked every time: the entry may have been removed behind the program's back.
        auto changed =
            *patch->autostart ? services.autostart->enable() : services.autostart->disable();
        if (!changed)
            co_return app_error(
                "autostart", fmt::format("Không đổi được khởi động cùng máy: {}", changed.error()));
    }
    // This is computed before apply_patch overwrites the stored start. Sending the same start
    // counts as no change and keeps the port assignments.
    const bool port_range_changed =
        patch->port_start && *patch->port_start != state.settings().port_start;
    if (patch->theme)
        services.shell->dispatch([shell = services.shell, theme = *patch->theme] {
            app::apply_window_theme(*shell, theme);
        });
    {
        auto settings = state.lock_settings();
        apply_patch(*settings, *patch, port_range_changed);
        state.save_settings(*settings);
    }
    if (patch->bypass) {
        apply_bypass(state);
        // The system's own bypass list follows, for the key that holds the system proxy.
        if (const auto holder = *state.lock_system_proxy_key()) {
            // The switch runs only when the bypass changed and some key holds the system proxy.
            // Enabling it again for that key passes on the new list.
            auto switched = co_await state.enable_system_proxy(*holder);
            if (!switched) co_return std::unexpected(CommandError(switched.error()));
        }
    }
    // The tray is refreshed after every successful save, whichever fields changed.
    state.refresh_tray();
    co_return settings_for_ui(state, *services.autostart);
}

} // namespace qm::commands
