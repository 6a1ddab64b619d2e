// Pointing the machine's proxy setting at a key, and giving the user's own setting back.
#include "state/app_state.hpp"

#include <future>

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "state/state_log.hpp"
#include "sysproxy/switch_steps.hpp"

namespace qm {
namespace {

template <class T> Result<T, AppError> from_blocking(Result<Result<T, SysProxyError>, Failure> r) {
    if (!r) return std::unexpected(AppError("systemProxy", r.error().message));
    if (!*r) return std::unexpected(AppError::from(r->error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return **r;
}

} // namespace

StateResult<void> AppState::switch_off_locked(bool fix) {
    std::optional<std::int64_t> holder;
    std::swap(holder, *lock_system_proxy_key());
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    auto restore = [control = proxy_control, fix] {
        return fix ? control->restore_and_clear() : control->restore();
    };
    auto done = co_await runtime().run_blocking(std::move(restore));
    auto restored = from_blocking<RestoreOutcome>(std::move(done));
    if (!restored) {
        // The machine may still point at the key's port: it stays the holder, so that
        // disconnecting it cannot close a port nothing would give the setting back from.
        *lock_system_proxy_key() = holder;
        co_return std::unexpected(std::move(restored.error()));
    }
    {
        auto s = lock_settings();
        s->system_proxy_key.reset();
        save_settings(*s);
    }
    arming_->clear_run_once();
    if (fix)
        state_log().info("fix internet done");
    else
        state_log().info("system proxy off (restored={})", dealt_with(*restored));
    if (holder) emit_status_changed(*holder);
    co_return Result<void, AppError>{};
}

StateResult<void> AppState::disable_system_proxy() {
    auto guard = co_await proxy_switch_.lock();
    co_return co_await switch_off_locked(false);
}

StateResult<void> AppState::fix_internet() {
    auto guard = co_await proxy_switch_.lock();
    co_return co_await switch_off_locked(true);
}

StateResult<KeyStatus> AppState::enable_system_proxy(std::int64_t id) {
    const std::uint64_t sign_in = api->sign_in();
    bool running_now = false;
    {
        auto running = lock_running();
        running_now = find_running_key(*running, id) != nullptr;
    }
    if (!running_now) {
        auto connected = co_await connect_key(id, std::nullopt, std::nullopt, true);
        if (!connected) co_return std::unexpected(std::move(connected.error()));
    }

    auto guard = co_await proxy_switch_.lock();
    // Sign-out and the exit take down the ports under this lock: a switch-on that comes after
    // either must not point the machine anywhere.
    if (api->sign_in() != sign_in)
        co_return std::unexpected(AppError("notLoggedIn", "Bạn cần đăng nhập."));
    if (system_proxy_ended_.load())
        co_return std::unexpected(AppError("notConnected", "Key chưa kết nối."));
    bool address_unknown = false;
    auto port_of_key = [&]() -> std::optional<std::uint16_t> {
        auto running = lock_running();
        const RunningKey* rk = find_running_key(*running, id);
        if (rk) address_unknown = rk->unknown_address.has_value();
        return rk ? std::optional(rk->forwarder.port()) : std::nullopt;
    };
    const auto port = port_of_key();
    if (!port) co_return std::unexpected(AppError("notConnected", "Key chưa kết nối."));
    // The port refuses everything until the address is known: the machine's web stays as it is.
    if (address_unknown)
        co_return std::unexpected(AppError(
            "busy", "Chưa rõ địa chỉ của key: app đang hỏi lại máy chủ. Hãy bật proxy toàn máy "
                    "khi key đã có IP."));

    const ProxyConfig config{"127.0.0.1", *port, settings().bypass};
    const std::optional<std::int64_t> previous = *lock_system_proxy_key();
    // Both ways back are in place before the first write of the setting: a crash at any moment
    // of the switch finds a guardian already watching and an entry for the next logon.
    auto arm = [self = shared_from_this()] { self->arm_recovery(); };
    (void)co_await runtime().run_blocking(std::move(arm));
    reached_switch_step(switch_step::kArmed);
    auto apply = [control = proxy_control, config] { return control->apply(config); };
    auto done = co_await runtime().run_blocking(std::move(apply));
    auto applied = from_blocking<void>(std::move(done));
    if (!applied) {
        // A failed apply rolls back; when nothing is left to restore, the user's own setting is
        // back: the previous holder no longer holds anything, and the logon entry has nothing
        // to do.
        if (!proxy_control->has_recovery()) {
            if (previous && *previous != id) {
                *lock_system_proxy_key() = std::nullopt;
                {
                    auto s = lock_settings();
                    s->system_proxy_key.reset();
                    save_settings(*s);
                }
                emit_status_changed(*previous);
            }
            arming_->clear_run_once();
        }
        co_return std::unexpected(std::move(applied.error()));
    }
    if (port_of_key() != port) {
        // Disconnected (or moved) while the setting was applied: nothing may point at a port
        // that is gone.
        *lock_system_proxy_key() = previous;
        (void)co_await switch_off_locked(false);
        co_return std::unexpected(AppError("notConnected", "Key chưa kết nối."));
    }

    *lock_system_proxy_key() = id;
    {
        auto s = lock_settings();
        s->system_proxy_key = id;
        save_settings(*s);
    }
    state_log().info("system proxy on → 127.0.0.1:{}", *port);
    guard.release();

    if (previous && *previous != id) emit_status_changed(*previous);
    emit_status_changed(id);
    co_return key_status(id);
}

void AppState::arm_recovery() {
    const auto exe = arming_->executable();
    if (!exe) {
        state_log().debug("running executable not found; no recovery entry or guardian");
        return;
    }
    if (auto written = arming_->write_run_once(*exe); !written)
        state_log().warn("RunOnce recovery entry failed: {}", written.error().display());
    // Never two at a time, and a new one whenever none is left: an earlier guardian may have
    // been killed, or never got going. Switches run one at a time, so this look stays true.
    if (arming_->guardian_running()) return;
    if (auto child = arming_->spawn_guardian(*exe, data_dir); child)
        state_log().info("guardian started (pid {})", *child);
    else
        state_log().warn("guardian spawn failed: {}", child.error().message);
}

bool AppState::end_system_proxy_switching(std::chrono::milliseconds limit) {
    system_proxy_ended_.store(true);
    auto passed = std::make_shared<std::promise<void>>();
    auto through = passed->get_future();
    spawn("exit switch wait",
          [](std::shared_ptr<AppState> self,
             std::shared_ptr<std::promise<void>> passed) -> boost::asio::awaitable<void> {
              auto guard = co_await self->proxy_switch_.lock();
              passed->set_value();
          }(shared_from_this(), passed));
    return through.wait_for(limit) == std::future_status::ready;
}

} // namespace qm
