#include <algorithm>

#include <fmt/format.h>

#include "state/app_state.hpp"
#include "state/tray_texts.hpp"

namespace qm {
namespace {

// An expiry that is absent or does not read counts as later than every date.
std::optional<UtcTime> expiry_of(const KeyItem& key) {
    if (!key.expired_at) return std::nullopt;
    return UtcTime::parse_rfc3339(*key.expired_at);
}

// True when `a` is the better tray key of two usable keys: VIP first, then the later expiry
// (none counts as the latest), then the smaller id.
bool better_usable(const KeyItem& a, const KeyItem& b) {
    const bool a_vip = a.tier() == KeyType::VIP, b_vip = b.tier() == KeyType::VIP;
    if (a_vip != b_vip) return a_vip;
    const auto ea = expiry_of(a), eb = expiry_of(b);
    if (ea != eb) {
        if (!ea) return true;
        if (!eb) return false;
        return *ea > *eb;
    }
    return a.id < b.id;
}

// Among keys none of which is usable: the latest readable expiry first (unreadable ones last),
// then the smaller id.
bool better_fallback(const KeyItem& a, const KeyItem& b) {
    const auto ea = expiry_of(a), eb = expiry_of(b);
    if (ea != eb) {
        if (!ea) return false;
        if (!eb) return true;
        return *ea > *eb;
    }
    return a.id < b.id;
}

} // namespace

std::optional<std::int64_t> AppState::home_key_id() {
    const std::vector<KeyItem> keys = *lock_keys();
    const std::optional<std::int64_t> proxy_key = *lock_system_proxy_key();
    const std::optional<std::int64_t> last_key = lock_settings()->last_key_id;
    const UtcTime now = clock_->now();

    auto listed = [&](std::int64_t id) {
        return std::ranges::find(keys, id, &KeyItem::id) != keys.end();
    };
    if (proxy_key && listed(*proxy_key)) return proxy_key;

    bool last_listed = false;
    if (last_key) {
        auto it = std::ranges::find(keys, *last_key, &KeyItem::id);
        if (it != keys.end()) {
            if (usable(*it, now)) return last_key;
            last_listed = true;
        }
    }

    const KeyItem* best = nullptr;
    for (const auto& key : keys)
        if (usable(key, now) && (!best || better_usable(key, *best))) best = &key;
    if (best) return best->id;
    if (last_listed) return last_key;

    for (const auto& key : keys)
        if (!best || better_fallback(key, *best)) best = &key;
    if (best) return best->id;
    return std::nullopt;
}

void AppState::emit_status_changed(std::int64_t id) {
    {
        // Built outside it, an older status could be sent after a newer one of the same key.
        std::lock_guard sending(status_send_);
        emit_event(events::kStatusChanged, to_json(key_status(id)));
    }
    refresh_tray();
}

void AppState::refresh_tray() {
    const std::shared_ptr<TrayView> tray = *tray_.lock();
    if (!tray) return;
    const auto home = home_key_id();
    std::optional<KeyStatus> status;
    if (home) status = key_status(*home);
    const bool running = status && status->connected;

    // Each setter's failure is ignored; the others still run.
    (void)tray->set_connect_label(
        std::string(running ? tray_texts::kDisconnect : tray_texts::kConnect));
    (void)tray->set_connect_enabled(home.has_value());
    (void)tray->set_change_enabled(running);
    std::string tooltip(tray_texts::kTooltipIdle);
    if (running) {
        const std::string ip = status->public_ip          ? *status->public_ip
                               : status->upstream         ? *status->upstream
                               : status->upstream_unknown ? std::string(tray_texts::kAddressUnknown)
                                                          : std::string(tray_texts::kFetchingIp);
        const auto mode = status->system_proxy ? tray_texts::kModeSystem : tray_texts::kModeLocal;
        tooltip = fmt::format(tray_texts::kTooltipConnected, ip, mode, *status->port);
    }
    (void)tray->set_tooltip(tooltip);
}

} // namespace qm
