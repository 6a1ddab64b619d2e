#include "localapi/desktop_backend.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include "localapi/localapi_log.hpp"

#include "api/api_client.hpp"
#include "localapi/error_mapping.hpp"
#include "state/app_state.hpp"
#include "state/ip_change_source.hpp"
#include "sysproxy/system_proxy_control.hpp"

namespace qm {


using localapi::ApiTask;
using localapi::Done;
using localapi::Key;
using localapi::LocalApiError;

namespace {

constexpr auto kRefreshWindow = std::chrono::seconds(2);

LocalApiError mapped(const ApiError& error) {
    return to_local_api_error(AppError::from(error));
}

std::optional<std::string> time_text(const std::optional<UtcTime>& t) {
    if (!t) return std::nullopt;
    return t->to_rfc3339();
}

} // namespace

Key build_key_view(const KeyView& view, const KeyStatus& status, std::optional<std::uint64_t> saved_rotate,
                   UtcTime now) {
    Key key;
    key.id = view.id;
    key.key_type = view.key_type.empty() ? std::string("NORMAL") : view.key_type;
    key.masked_key = view.masked_key;
    key.note = view.note;
    key.is_active = view.is_active;
    if (!view.is_active) {
        key.expired = true;
    } else if (view.expired_at) {
        const auto at = UtcTime::parse_rfc3339(*view.expired_at);
        key.expired = at && *at <= now;
    }
    key.expired_at = view.expired_at;
    key.created_at = view.created_at;
    key.running = status.port.has_value();
    key.port = status.port ? status.port : view.port;
    if (status.port) {
        key.http_proxy = fmt::format("http://127.0.0.1:{}", *status.port);
        key.socks5_proxy = fmt::format("socks5://127.0.0.1:{}", *status.port);
    }
    key.system_proxy = status.system_proxy;
    key.upstream = status.upstream ? status.upstream : view.current_ip;
    key.upstream_unknown = status.upstream_unknown;
    key.public_ip = status.public_ip;
    key.checking_ip = status.checking_ip;
    key.province = status.province ? status.province : view.current_province;
    key.can_change_at = time_text(status.can_change_at);
    key.change_wait_seconds = status.change_wait_secs;
    key.changing = status.changing;
    key.auto_rotate_seconds = status.connected ? status.auto_rotate_secs : saved_rotate;
    key.next_auto_change_at = time_text(status.next_auto_change_at);
    key.stats = status.stats;
    return key;
}

DesktopBackend::DesktopBackend(std::shared_ptr<AppState> state, MonotonicClock monotonic)
    : state_(std::move(state))
    , monotonic_(std::move(monotonic)) {}

LocalApiError DesktopBackend::signed_out() {
    return LocalApiError::make(403, "NOT_LOGGED_IN", "Quillmark Desktop chưa đăng nhập. Mở app và đăng nhập trước.");
}

std::optional<LocalApiError> DesktopBackend::require_logged_in() const {
    if (state_->api->is_logged_in()) return std::nullopt;
    return signed_out();
}

ApiTask<Done> DesktopBackend::ensure_keys(bool refresh) {
    if (auto refused = require_logged_in()) co_return unexpected(std::move(*refused));
    std::uint64_t ended_before = 0;
    {
        std::lock_guard lock(refresh_mutex_);
        ended_before = refreshes_ended_;
    }
    // One refresh at a time. A request that comes while one is on its way (the first of an
    // empty list, say) waits for it and answers from what it brought, not from the list as it
    // was before.
    auto serialised = co_await refresh_lock_.lock();
    const auto now = monotonic_();
    const std::uint64_t sign_in = state_->api->sign_in();
    bool empty = false;
    {
        auto keys = state_->lock_keys();
        empty = keys->empty();
    }
    if (!empty && !refresh) co_return Done{};
    {
        std::lock_guard lock(refresh_mutex_);
        // The refresh this request waited for, or one inside the window, speaks for the list when
        // it was of this sign-in: what it brought, or, when it failed, its failure (the list it
        // left is not the account's). One of an earlier sign-in speaks for nothing here: a
        // sign-out since emptied what it brought, and its failure was another session's.
        const bool fresh = last_refresh_ && last_refresh_sign_in_ == sign_in &&
                           (refreshes_ended_ != ended_before || now - *last_refresh_ < kRefreshWindow);
        if (fresh) {
            if (last_refresh_error_) co_return unexpected(*last_refresh_error_);
            co_return Done{};
        }
    }
    auto refreshed = co_await state_->refresh_keys();
    std::optional<LocalApiError> failure;
    if (!refreshed) failure = to_local_api_error(std::move(refreshed.error()));
    {
        // The window counts from when the request went out, and a failed refresh holds it too.
        std::lock_guard lock(refresh_mutex_);
        last_refresh_ = now;
        last_refresh_sign_in_ = sign_in;
        last_refresh_error_ = failure;
        ++refreshes_ended_;
    }
    if (failure) co_return unexpected(std::move(*failure));
    state_->emit_event(events::kKeysChanged);
    co_return Done{};
}

std::optional<Key> DesktopBackend::key_view(std::int64_t id) const {
    for (const auto& view : state_->key_views()) {
        if (view.id != id) continue;
        return build_key_view(view, state_->key_status(id), state_->auto_rotate_interval(id), state_->now());
    }
    return std::nullopt;
}

ApiTask<Key> DesktopBackend::find_key(std::int64_t id) {
    auto ensured = co_await ensure_keys(false);
    if (!ensured) co_return unexpected(std::move(ensured.error()));
    if (auto key = key_view(id)) co_return std::move(*key);
    ensured = co_await ensure_keys(true);
    if (!ensured) co_return unexpected(std::move(ensured.error()));
    if (auto key = key_view(id)) co_return std::move(*key);
    co_return unexpected(LocalApiError::key_not_found(id));
}

localapi::ApiResult<Key> DesktopBackend::current_key(std::int64_t id) const {
    if (auto key = key_view(id)) return std::move(*key);
    return unexpected(LocalApiError::key_not_found(id));
}

localapi::AppStatus DesktopBackend::status() {
    const Settings settings = state_->settings();
    localapi::AppStatus s;
    s.version = state_->version;
    s.os = QM_PLATFORM_NAME;
    s.logged_in = state_->api->is_logged_in();
    s.login_kind = state_->api->login_kind();
    s.port_start = settings.port_start;
    s.port_end = localapi::port_end_for(settings.port_start);
    s.purchases_allowed = settings.local_api_allow_purchase;
    s.system_proxy.supported = state_->proxy_control && state_->proxy_control->supported();
    std::optional<std::int64_t> holder;
    {
        auto key = state_->lock_system_proxy_key();
        holder = *key;
    }
    s.system_proxy.enabled = holder.has_value();
    s.system_proxy.key_id = holder;
    {
        auto running = state_->lock_running();
        s.running_keys = running->size();
        if (holder) {
            if (const RunningKey* key = find_running_key(*running, *holder)) s.system_proxy.port = key->forwarder.port();
        }
    }
    return s;
}

bool DesktopBackend::purchases_allowed() {
    return state_->settings().local_api_allow_purchase;
}

ApiTask<UserInfo> DesktopBackend::account() {
    if (auto refused = require_logged_in()) co_return unexpected(std::move(*refused));
    auto user = co_await state_->api->current_user();
    if (!user) co_return unexpected(mapped(user.error()));
    co_return std::move(*user);
}

ApiTask<std::vector<Key>> DesktopBackend::list_keys(bool refresh) {
    auto ensured = co_await ensure_keys(refresh);
    if (!ensured) co_return unexpected(std::move(ensured.error()));
    // A refresh asks the service for the addresses lost changes left unknown, too.
    if (refresh) co_await state_->read_unknown_addresses();
    std::vector<Key> keys;
    const UtcTime now = state_->now();
    for (const auto& view : state_->key_views())
        keys.push_back(build_key_view(view, state_->key_status(view.id), state_->auto_rotate_interval(view.id), now));
    co_return keys;
}

ApiTask<Key> DesktopBackend::get_key(std::int64_t id) {
    auto key = co_await find_key(id);
    if (!key || !key->upstream_unknown) co_return key;
    // A look at the key asks the service for its unknown address, at the pace the client keeps,
    // and answers what is known within a few seconds.
    co_await state_->read_unknown_address(id);
    co_return current_key(id);
}

ApiTask<Key> DesktopBackend::start_key(std::int64_t id, std::optional<std::int64_t> province_id) {
    auto key = co_await find_key(id);
    if (!key) co_return unexpected(std::move(key.error()));
    if (!key->running) {
        auto connected = co_await state_->connect_key(id, province_id, std::nullopt, false);
        if (!connected) co_return unexpected(to_local_api_error(std::move(connected.error())));
        localapi_log().info("local api: started key {}", id);
    }
    co_return current_key(id);
}

ApiTask<Key> DesktopBackend::stop_key(std::int64_t id) {
    auto key = co_await find_key(id);
    if (!key) co_return unexpected(std::move(key.error()));
    if (key->running) {
        auto stopped = co_await state_->disconnect_key(id);
        if (!stopped) co_return unexpected(to_local_api_error(std::move(stopped.error())));
        localapi_log().info("local api: stopped key {}", id);
    }
    co_return current_key(id);
}

ApiTask<Key> DesktopBackend::change_ip(std::int64_t id, std::optional<std::int64_t> province_id) {
    auto key = co_await find_key(id);
    if (!key) co_return unexpected(std::move(key.error()));
    auto changed = co_await state_->change_ip(id, province_id, IpChangeSource::Api);
    if (!changed) {
        LocalApiError error = to_local_api_error(std::move(changed.error()));
        if (error.status == 429) error.can_change_at = time_text(state_->key_status(id).can_change_at);
        co_return unexpected(std::move(error));
    }
    co_return current_key(id);
}

namespace {

// The check's mark on the running record it measured: cleared on every way out of the check,
// cancellation included, and only on that record (not on one a restart of the key made).
class CheckingIpMark {
public:
    CheckingIpMark(std::shared_ptr<AppState> state, std::int64_t id, std::uint64_t instance)
        : state_(std::move(state))
        , id_(id)
        , instance_(instance) {}
    ~CheckingIpMark() {
        {
            auto running = state_->lock_running();
            RunningKey* key = find_running_key(*running, id_);
            if (!key || key->instance != instance_) return;
            key->checking_ip = false;
        }
        state_->emit_status_changed(id_);
    }
    CheckingIpMark(const CheckingIpMark&) = delete;
    CheckingIpMark& operator=(const CheckingIpMark&) = delete;

private:
    std::shared_ptr<AppState> state_;
    std::int64_t id_;
    std::uint64_t instance_;
};

} // namespace

ApiTask<Key> DesktopBackend::check_ip(std::int64_t id) {
    auto key = co_await find_key(id);
    if (!key) co_return unexpected(std::move(key.error()));
    // Measured through the address the service holds, once it tells it; until then the port
    // refuses everything, and what is known is the answer.
    if (key->upstream_unknown) {
        co_await state_->read_unknown_address(id);
        if (state_->key_status(id).upstream_unknown) co_return current_key(id);
    }
    std::uint16_t port = 0;
    std::uint64_t instance = 0;
    std::uint64_t generation = 0;
    {
        auto running = state_->lock_running();
        RunningKey* entry = find_running_key(*running, id);
        if (!entry)
            co_return unexpected(LocalApiError::make(409, "KEY_NOT_RUNNING",
                                                     "Key chưa bật cổng. Gọi POST /v1/keys/{id}/start trước."));
        entry->checking_ip = true;
        port = entry->forwarder.port();
        instance = entry->instance;
        generation = entry->upstream_generation;
    }
    state_->emit_status_changed(id);
    bool passed = false;
    {
        CheckingIpMark mark(state_, id, instance);
        auto ip = co_await state_->api->check_public_ip(state_->version, fmt::format("http://127.0.0.1:{}", port));
        if (ip) {
            passed = true;
            auto running = state_->lock_running();
            RunningKey* entry = find_running_key(*running, id);
            // Only into the record it measured, and only while its upstream is the one measured;
            // a restart or a new upstream meanwhile still leaves a proxy that works.
            if (entry && entry->instance == instance && entry->upstream_generation == generation)
                entry->public_ip = *ip;
        }
    }
    if (!passed)
        co_return unexpected(
            LocalApiError::make(502, "IP_CHECK_FAILED", "Không đi qua được proxy. Hãy đổi IP hoặc kiểm tra hạn key."));
    co_return current_key(id);
}

ApiTask<Key> DesktopBackend::set_auto_rotate(std::int64_t id, std::optional<std::uint64_t> seconds) {
    auto key = co_await find_key(id);
    if (!key) co_return unexpected(std::move(key.error()));
    state_->set_auto_rotate(id, seconds);
    co_return current_key(id);
}

ApiTask<Done> DesktopBackend::enable_system_proxy(std::int64_t key_id) {
    auto key = co_await find_key(key_id);
    if (!key) co_return unexpected(std::move(key.error()));
    auto enabled = co_await state_->enable_system_proxy(key_id);
    if (!enabled) co_return unexpected(to_local_api_error(std::move(enabled.error())));
    // The state already told the UI about the key that held the system proxy before.
    localapi_log().info("local api: system proxy → key {}", key_id);
    co_return Done{};
}

ApiTask<Done> DesktopBackend::disable_system_proxy() {
    auto disabled = co_await state_->disable_system_proxy();
    if (!disabled) co_return unexpected(to_local_api_error(std::move(disabled.error())));
    localapi_log().info("local api: system proxy off");
    co_return Done{};
}

ApiTask<std::vector<Province>> DesktopBackend::provinces() {
    auto list = co_await state_->api->provinces();
    if (!list) co_return unexpected(mapped(list.error()));
    co_return std::move(*list);
}

ApiTask<std::vector<PricingItem>> DesktopBackend::pricing() {
    if (state_->api->is_logged_in()) {
        auto own = co_await state_->api->key_pricing();
        if (own && !own->empty()) co_return std::move(*own);
    }
    auto list = co_await state_->api->pricing();
    if (!list) co_return unexpected(mapped(list.error()));
    co_return std::move(*list);
}

ApiTask<BankInfo> DesktopBackend::bank_info() {
    auto bank = co_await state_->api->bank_info();
    if (!bank) co_return unexpected(mapped(bank.error()));
    co_return std::move(*bank);
}

ApiTask<DepositPage> DesktopBackend::deposits(std::uint32_t page, std::uint32_t limit) {
    if (auto refused = require_logged_in()) co_return unexpected(std::move(*refused));
    auto list = co_await state_->api->deposits(page, limit);
    if (!list) co_return unexpected(mapped(list.error()));
    co_return std::move(*list);
}

ApiTask<Json> DesktopBackend::redeem_gift(std::string code) {
    if (auto refused = require_logged_in()) co_return unexpected(std::move(*refused));
    auto reply = co_await state_->api->redeem_gift_code(std::move(code));
    if (!reply) co_return unexpected(mapped(reply.error()));
    localapi_log().info("local api: gift code redeemed");
    state_->emit_event(events::kKeysChanged);
    co_return std::move(*reply);
}

} // namespace qm
