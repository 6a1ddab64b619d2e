#include "state/app_state.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "redact/redact.hpp"

namespace qm {

std::uint64_t AppState::take_key_list_ticket() {
    return next_key_list_ticket_.fetch_add(1);
}

bool AppState::store_key_list(std::uint64_t ticket, const std::vector<KeyItem>& list) {
    return store_listed(ticket, list, nullptr);
}

bool AppState::store_listed(std::uint64_t ticket, const std::vector<KeyItem>& list,
                            std::vector<KeyItem>* cached) {
    auto order = key_list_order_.lock();
    if (ticket <= order->listed) {
        // A refresh that began later stored first: its list is the newer one.
        if (cached) *cached = *lock_keys();
        return false;
    }
    order->listed = ticket;
    // Edits made before this refresh began are in its list; later ones may be missing from it.
    std::erase_if(order->edits, [&](const auto& edit) { return edit.first < ticket; });
    std::vector<KeyItem> stored = list;
    for (const auto& [_, edit] : order->edits)
        edit(stored);
    {
        // The service names a running key's province only while it lists the same upstream.
        auto running = lock_running();
        for (const auto& key : stored) {
            auto* rk = find_running_key(*running, key.id);
            if (rk && rk->upstream && key.current_proxy && *key.current_proxy == *rk->upstream &&
                key.current_province)
                rk->province = key.current_province;
        }
    }
    auto keys = lock_keys();
    *keys = std::move(stored);
    if (cached) *cached = *keys;
    return true;
}

bool AppState::edit_key_list(std::uint64_t ticket,
                             const std::function<void(std::vector<KeyItem>&)>& edit) {
    auto order = key_list_order_.lock();
    if (ticket <= order->listed) return false;
    order->edits.emplace_back(ticket, edit);
    edit(*lock_keys());
    return true;
}

StateResult<std::vector<KeyItem>> AppState::refresh_keys() {
    const auto ticket = take_key_list_ticket();
    const std::uint64_t sign_in = api->sign_in();
    auto listed = co_await api->key_list();
    if (!listed) co_return std::unexpected(AppError::from(listed.error()));
    std::vector<KeyItem> cached;
    store_listed(ticket, *listed, &cached);
    settle_listed_addresses(ticket, sign_in, *listed);
    co_return cached;
}

StateResult<KeyItem> AppState::find_key(std::int64_t id) {
    if (auto key = cached_key(id)) co_return std::move(*key);
    auto refreshed = co_await refresh_keys();
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    // The list this refresh left, not the cache: a later change may have replaced it already.
    for (auto& key : *refreshed)
        if (key.id == id) co_return std::move(key);
    co_return std::unexpected(AppError("notFound", "Không tìm thấy key này trong tài khoản."));
}

std::optional<KeyItem> AppState::cached_key(std::int64_t id) {
    auto keys = lock_keys();
    for (const auto& key : *keys)
        if (key.id == id) return key;
    return std::nullopt;
}

std::vector<KeyView> AppState::key_views() {
    const std::vector<KeyItem> keys = *lock_keys();
    auto running = lock_running();
    auto settings = lock_settings();
    const std::optional<std::int64_t> proxy_key = *lock_system_proxy_key();

    std::vector<KeyView> views;
    views.reserve(keys.size());
    for (const auto& key : keys) {
        const RunningKey* rk = find_running_key(*running, key.id);
        KeyView v;
        v.id = key.id;
        v.key_type = key.key_type.value_or("NORMAL");
        v.masked_key = mask(key.proxy_key);
        v.is_active = key.is_active;
        v.expired_at = key.expired_at;
        v.created_at = key.created_at;
        v.note = key.note;
        // A running key whose address a lost change left unknown shows none: what the list
        // remembers may be an address the service took away.
        if (rk && rk->unknown_address) {
            v.current_ip.reset();
            v.current_province.reset();
        } else {
            v.current_ip = rk && rk->upstream ? rk->upstream : key.current_proxy;
            v.current_province = rk && rk->province ? rk->province : key.current_province;
        }
        v.port = rk ? std::optional(rk->forwarder.port()) : settings->port_for(key.id);
        v.connected = rk != nullptr;
        v.system_proxy = proxy_key == key.id;
        views.push_back(std::move(v));
    }
    return views;
}

KeyStatus AppState::key_status(std::int64_t id) {
    const auto cached = cached_key(id);
    auto running = lock_running();
    const std::optional<std::int64_t> proxy_key = *lock_system_proxy_key();
    const UtcTime now = clock_->now();

    KeyStatus s;
    s.key_id = id;
    s.expired_at = cached ? cached->expired_at : std::nullopt;
    const RunningKey* rk = find_running_key(*running, id);
    if (!rk) {
        s.key_type = cached ? cached->tier() : KeyType::NORMAL;
        return s;
    }
    s.key_type = rk->key_type;
    s.connected = true;
    s.port = rk->forwarder.port();
    s.upstream = rk->upstream;
    s.upstream_unknown = rk->unknown_address.has_value();
    s.public_ip = rk->public_ip;
    s.checking_ip = rk->checking_ip;
    s.province = rk->province;
    s.can_change_at = rk->can_change_at;
    if (rk->can_change_at && *rk->can_change_at > now)
        s.change_wait_secs =
            static_cast<std::uint64_t>(rk->can_change_at->since(now).count() / 1'000'000);
    s.changing = rk->changing;
    if (rk->auto_rotate) {
        s.auto_rotate_secs = rk->auto_rotate->interval_secs;
        // The auto change waits for the address; its interval counts from when it is known.
        if (!rk->unknown_address)
            s.next_auto_change_at = next_rotation_at(*rk->auto_rotate, rk->can_change_at);
    }
    s.system_proxy = proxy_key == id;
    s.stats = rk->forwarder.stats();
    return s;
}

} // namespace qm
