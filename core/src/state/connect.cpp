// Connecting and disconnecting keys.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "state/app_state.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "state/key_timing.hpp"
#include "state/purchase_outcome.hpp"
#include "state/state_log.hpp"

namespace qm {
namespace {

constexpr std::string_view kStartAddressUnread =
    "Chưa đọc được địa chỉ của key: mất liên lạc với máy chủ. Cổng local đã mở nhưng tạm ngừng "
    "chuyển tiếp; app sẽ tự hỏi lại máy chủ cho tới khi biết địa chỉ.";

// The service did not answer, or failed on its side: its answer may come at the next try.
bool service_unreachable(const AppError& error) {
    return outcome_unknown(error) || (error.status && *error.status >= 500);
}

// The key's remembered port, else the first port of the range no key has remembered; with the
// whole range below its end remembered, the end itself if free, else the range's start.
std::uint16_t choose_port(const Settings& settings, std::int64_t id) {
    if (auto port = settings.port_for(id)) return *port;
    const auto range = settings.key_port_range();
    std::set<std::uint16_t> taken;
    for (const auto& [key, port] : settings.ports)
        taken.insert(port);
    for (unsigned p = range.first; p < range.last; ++p)
        if (!taken.contains(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
    return taken.contains(range.last) ? range.first : range.last;
}

// The keys other than `id` that remember each port. The key's own remembered port is left out:
// it is the key's to take first, even where older settings give it to another key too.
std::map<std::uint16_t, std::vector<std::string>> ports_of_other_keys(const Settings& settings,
                                                                      std::int64_t id) {
    std::map<std::uint16_t, std::vector<std::string>> holders;
    const std::string own = key_id_text(id);
    const std::optional<std::uint16_t> own_port = settings.port_for(id);
    for (const auto& [key, port] : settings.ports)
        if (key != own && port != own_port) holders[port].push_back(key);
    return holders;
}

struct KeyPort {
    ForwarderHandle forwarder;
    std::vector<std::string> holders; // the other keys that remember its port; empty: none
};

// Binds the first port that binds, from `chosen` to the range's end and then from the range's
// start: first among the ports no other key remembers, so that a key moved off a busy port never
// lands where another key's scripts point; only then among those another key remembers. Fails
// with the error of the last attempt.
Result<KeyPort, std::error_code> bind_key_port(const ForwarderExecutors& executors,
                                               const Settings& settings, std::int64_t id,
                                               std::uint16_t chosen) {
    const auto range = settings.key_port_range();
    const unsigned sweep_end = std::max<unsigned>(chosen, range.last);
    std::vector<std::uint16_t> order;
    for (unsigned p = chosen; p <= sweep_end; ++p)
        order.push_back(static_cast<std::uint16_t>(p));
    for (unsigned p = range.first; p <= range.last; ++p)
        if (p < chosen || p > sweep_end) order.push_back(static_cast<std::uint16_t>(p));

    const auto holders = ports_of_other_keys(settings, id);
    std::error_code last_error = std::make_error_code(std::errc::address_in_use);
    for (const bool remembered : {false, true}) {
        for (const std::uint16_t port : order) {
            const auto held = holders.find(port);
            if ((held != holders.end()) != remembered) continue;
            auto bound = bind_forwarder(executors, port, port);
            if (!bound) {
                last_error = bound.error();
                continue;
            }
            KeyPort result{std::move(*bound), {}};
            if (remembered) result.holders = held->second;
            return result;
        }
    }
    return unexpected(last_error);
}

} // namespace

StateResult<KeyStatus> AppState::connect_key(std::int64_t id,
                                             std::optional<std::int64_t> province_id,
                                             std::optional<ForwarderHandle> preset, bool remember) {
    co_return co_await connect_key_in(api->sign_in(), id, province_id, std::move(preset),
                                      remember, true);
}

StateResult<KeyStatus> AppState::connect_key_in(std::uint64_t sign_in, std::int64_t id,
                                                std::optional<std::int64_t> province_id,
                                                std::optional<ForwarderHandle> preset,
                                                bool remember, bool save) {
    auto found = co_await find_key(id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    const KeyItem key = std::move(*found);
    if (!usable(key, now()))
        co_return std::unexpected(
            AppError("expired", "Key đã hết hạn. Gia hạn key để tiếp tục sử dụng."));

    bool running_already = false;
    bool opened = false; // this call opened the key's port
    {
        auto running = lock_running();
        running_already = find_running_key(*running, id) != nullptr;
    }
    if (running_already) {
        preset.reset(); // a running key keeps its port
    } else {
        const Settings settings = this->settings();
        std::optional<ForwarderHandle> handle = std::move(preset);
        if (!handle) {
            const std::uint16_t chosen = choose_port(settings, id);
            auto bound = bind_key_port(runtime().forwarder_executors(), settings, id, chosen);
            if (!bound)
                co_return std::unexpected(
                    AppError("port", "Không mở được cổng local: {}", bound.error().message()));
            const std::uint16_t port = bound->forwarder.port();
            const std::string whose = fmt::format("{}", fmt::join(bound->holders, ", "));
            if (port != chosen && bound->holders.empty())
                state_log().info("key {} port {} busy, using {}", id, chosen, port);
            else if (port != chosen)
                state_log().info("key {} port {} busy, using {} remembered by key {}", id, chosen,
                                 port, whose);
            else if (!bound->holders.empty())
                state_log().info("key {} using port {} remembered by key {}", id, port, whose);
            handle = std::move(bound->forwarder);
        }
        handle->set_bypass(parse_bypass(settings.bypass));

        RunningKey record(key.proxy_key, key.tier(), std::move(*handle));
        record.instance = next_instance_.fetch_add(1);
        if (auto interval = settings.auto_rotate_for(id))
            record.auto_rotate =
                AutoRotate{std::max(*interval, min_auto_rotate_secs(key.tier())), now()};
        const std::uint16_t port = record.forwarder.port();

        std::optional<RunningKey> lost; // another connect of the key won: dropped unlocked
        bool signed_out = false;
        {
            auto running = lock_running();
            signed_out = api->sign_in() != sign_in;
            if (signed_out || find_running_key(*running, id)) {
                lost.emplace(std::move(record));
            } else {
                running->emplace(id, std::move(record));
                opened = true;
            }
        }
        if (signed_out) {
            // A sign-out came in between: no port may stay open for a signed-out account.
            co_return std::unexpected(AppError("notLoggedIn", "Bạn cần đăng nhập."));
        }
        if (!lost) {
            auto s = lock_settings();
            s->ports[key_id_text(id)] = port;
            if (remember) s->last_key_id = id;
            if (save) save_settings(*s);
        }
    }

    auto answer = co_await api->current_proxy(key.proxy_key);
    if (!answer) {
        AppError error = AppError::from(answer.error());
        if (service_unreachable(error)) {
            // Asked for again like an address a lost change left unknown, so that the key
            // relays once the service answers, with nobody pressing anything.
            if (leave_address_unread(id, sign_in)) {
                state_log().info("key {} address unread at start: {}; asked again until it is", id,
                                 error.kind);
                error.message = std::string(kStartAddressUnread);
            }
        } else if (opened) {
            // The service refused the key: the start is undone rather than left refusing.
            (void)co_await disconnect_key(id);
        }
        emit_status_changed(id);
        co_return std::unexpected(std::move(error));
    }
    if (!answer->proxy) {
        emit_status_changed(id);
        co_return co_await change_ip(id, province_id, IpChangeSource::Manual);
    }
    if (answer->can_change_at) {
        if (auto can = UtcTime::parse_rfc3339(*answer->can_change_at)) {
            auto running = lock_running();
            if (auto* rk = find_running_key(*running, id))
                if (!rk->can_change_at || *can > *rk->can_change_at) rk->can_change_at = can;
        }
    }
    std::optional<std::string> hint;
    if (key.current_proxy && *key.current_proxy == *answer->proxy) hint = key.current_province;
    update_upstream(id, *answer, std::move(hint));
    if (const auto status = key_status(id); status.connected)
        state_log().info("key {} connected on port {}", id, *status.port);
    emit_status_changed(id);
    start_ip_check(id);
    co_return key_status(id);
}

StateResult<void> AppState::disconnect_key(std::int64_t id) {
    {
        // The holder is read under the switch lock, so that no switch-on can point the machine
        // at this port between the look and the close.
        auto guard = co_await proxy_switch_.lock();
        const std::optional<std::int64_t> holder = *lock_system_proxy_key();
        if (holder == id) {
            auto off = co_await switch_off_locked(false);
            if (!off) co_return std::unexpected(std::move(off.error()));
        }
        auto running = lock_running();
        running->erase(id);
    }
    state_log().info("key {} disconnected", id);
    emit_status_changed(id);
    co_return Result<void, AppError>{};
}

} // namespace qm
