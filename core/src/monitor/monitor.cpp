/*
 * A loop that wakes every second and runs one pass. Under the running lock, each pass collects the
 * keys due an automatic IP change and the keys whose upstream looks dead. With the lock released,
 * it spawns the changes, starts address reads and handles dead keys one at a time. It also scans
 * expiry every 30th pass and refreshes the key list every 300th pass while logged in. Separate
 * coroutines log out on session expiry and re-enable the system proxy on start.
 */
#include "monitor/monitor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "logging/logging.hpp"

namespace qm {
namespace {

spdlog::logger& monitor_log() {
    static spdlog::logger& logger = qm::logger("monitor");
    return logger;
}

// Number of consecutive upstream failures, counted past the last handled count, that mark a key
// dead.
constexpr std::uint32_t kDeadFailures = 3;

std::string key_label(const KeyItem& key) {
    if (key.note && !key.note->empty()) return *key.note;
    return fmt::format("Key #{}", key.id);
}

// Takes only one action. If the service allows a change and auto-change is on, it changes IP and
// returns even when the change fails. Otherwise, if the key holds the system proxy and that
// setting is on, it turns the proxy off. Otherwise it only emits kIpUnhealthy.
boost::asio::awaitable<void> handle_dead_key(std::shared_ptr<AppState> state,
                                             const Settings& settings, DeadUpstream dead) {
    monitor_log().warn("key {}: upstream not responding", dead.key_id);
    if (dead.may_change && settings.auto_change_on_dead) {
        if (co_await state->change_ip(dead.key_id, std::nullopt, IpChangeSource::Dead))
            state->notify(monitor_texts::kAutoChangedTitle, monitor_texts::kAutoChangedBody);
        co_return;
    }
    // The lock is a temporary, released at the end of this statement, before any co_await.
    const bool holds_proxy = *state->lock_system_proxy_key() == dead.key_id;
    if (holds_proxy && settings.disable_proxy_on_error) {
        if (co_await state->disable_system_proxy())
            state->notify(monitor_texts::kProxyOffTitle, dead.address_unknown
                                                             ? monitor_texts::kProxyOffUnknownBody
                                                             : monitor_texts::kProxyOffBody);
        co_return;
    }
    state->emit_event(events::kIpUnhealthy, OrderedJson(dead.key_id));
}

} // namespace

// Due once now reaches the anchor plus the interval, or the service's change time when that is
// later. Example: anchor 10:00, interval 3600 s and can_change_at 11:05 give 11:05.
bool is_auto_rotate_due(UtcTime now, const RunningKey& key) {
    if (key.changing || !key.upstream || !key.auto_rotate) return false;
    if (now < next_rotation_at(*key.auto_rotate, key.can_change_at)) return false;
    return !key.can_change_at || *key.can_change_at <= now;
}

boost::asio::awaitable<void> auto_rotate_task(std::shared_ptr<AppState> state, std::int64_t id) {
    auto changed = co_await state->change_ip(id, std::nullopt, IpChangeSource::Auto);
    if (!changed)
        monitor_log().info("auto change for key {} skipped: {}", id, changed.error().kind);
}

std::optional<DeadUpstream> check_dead_upstream(UtcTime now, std::int64_t id, RunningKey& key) {
    // A port with no known address refuses everything, as a dead upstream fails everything; a
    // change of IP would not help, the service being what does not answer.
    if (is_unknown_address_dead(now, key)) {
        key.unknown_address->counted_dead = true;
        // Not a change candidate: may_change false, address_unknown true.
        return DeadUpstream{id, false, true};
    }
    const std::uint32_t failures = key.forwarder.stats().consecutive_upstream_failures;
    // The forwarder's count drops to 0 on every success; a handled count above it belongs to
    // an earlier run of failures and is forgotten, or the threshold would climb with each flap.
    if (key.handled_failures > failures) key.handled_failures = 0;
    if (failures < kDeadFailures || failures < key.handled_failures + kDeadFailures || key.changing)
        return std::nullopt;
    key.handled_failures = failures;
    return DeadUpstream{id, !key.can_change_at || *key.can_change_at <= now};
}

boost::asio::awaitable<void> expiry_scan(std::shared_ptr<AppState> state) {
    const bool notify = state->settings().notify_expiry;
    // With notices off and no key running, the scan could neither notify nor disconnect anything.
    if (!notify && state->running_key_ids().empty()) co_return;
    // Read now, not at the start of the pass: the dead-key actions before may have waited long.
    const UtcTime now = state->now();
    // Copied so that the lock is not held across the disconnect's co_await.
    const std::vector<KeyItem> keys = *state->lock_keys();
    for (const auto& key : keys) {
        if (!key.expired_at) continue;
        const auto expiry = UtcTime::parse_rfc3339(*key.expired_at);
        if (!expiry) continue;
        const std::int64_t remaining_us = expiry->since(now).count();
        if (remaining_us > 0) {
            // Notice window: 300 s for VIP_1H keys, 3600 s for the others.
            const std::int64_t window = key.tier() == KeyType::VIP_1H ? 300 : 3600;
            if (remaining_us > window * 1'000'000) continue;
            // Recorded once per key and expiry string: a renewal that changes expired_at allows a
            // new notice.
            if (!state->lock_expiry_notices()->emplace("soon", key.id, *key.expired_at).second)
                continue;
            if (notify) {
                // Minutes rounded up: 61 s left shows as 2.
                const std::int64_t secs = remaining_us / 1'000'000;
                state->notify(
                    monitor_texts::kExpiringTitle,
                    fmt::format("{} sẽ hết hạn sau {} phút.", key_label(key), (secs + 59) / 60));
            }
            continue;
        }
        // Recorded even with notices off, so an expired running key is disconnected only on the
        // first scan that sees it.
        if (!state->lock_expiry_notices()->emplace("expired", key.id, *key.expired_at).second)
            continue;
        if (notify)
            state->notify(monitor_texts::kExpiredTitle,
                          fmt::format("{} đã hết hạn. Gia hạn để tiếp tục dùng.", key_label(key)));
        if (state->running_port(key.id)) (void)co_await state->disconnect_key(key.id);
    }
}

boost::asio::awaitable<void> monitor_pass(std::shared_ptr<AppState> state, std::uint64_t pass,
                                          UtcTime now) {
    std::vector<std::int64_t> due;
    std::vector<DeadUpstream> dead;
    {
        // Both checks run under one lock; the actions that co_await wait until it is released.
        auto running = state->lock_running();
        for (auto& [id, key] : *running) {
            if (is_auto_rotate_due(now, key)) due.push_back(id);
            if (auto d = check_dead_upstream(now, id, key)) dead.push_back(*d);
        }
    }
    for (const auto id : due)
        state->spawn("auto IP change", auto_rotate_task(state, id));
    state->start_due_address_reads(now);
    if (!dead.empty()) {
        const Settings settings = state->settings();
        for (const auto& d : dead)
            co_await handle_dead_key(state, settings, d);
    }
    // pass starts at 1, so the first expiry scan runs on pass 30, not at once.
    if (pass % 30 == 0) co_await expiry_scan(state);
    if (pass % 300 == 0 && state->api->is_logged_in()) {
        if (co_await state->refresh_keys()) state->emit_event(events::kKeysChanged);
    }
}

boost::asio::awaitable<void> monitor_loop(std::shared_ptr<AppState> state) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (std::uint64_t pass = 1;; ++pass) {
        timer.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return; // cancelled: the program is ending
        co_await monitor_pass(state, pass, state->now());
    }
}

boost::asio::awaitable<void>
session_expiry_watcher(std::shared_ptr<AppState> state,
                       std::shared_ptr<SessionEventReceiver> receiver) {
    for (;;) {
        auto event = co_await receiver->next();
        if (!event) co_return; // the client is gone or the wait was cancelled
        // An empty result ends the watcher; a false value is skipped. Logout comes before the
        // event and the notice.
        if (!*event) continue;
        co_await state->logout();
        state->emit_event(events::kSessionExpired);
        state->notify(monitor_texts::kSessionExpiredTitle, monitor_texts::kSessionExpiredBody);
    }
}

boost::asio::awaitable<void> reconnect_on_start(std::shared_ptr<AppState> state,
                                                std::int64_t key_id) {
    // No proxy is enabled when the key list cannot be refreshed; an enable failure is only logged.
    if (!co_await state->refresh_keys()) co_return;
    auto on = co_await state->enable_system_proxy(key_id);
    if (!on) monitor_log().info("reconnect on start skipped: {}", on.error().kind);
}

} // namespace qm
