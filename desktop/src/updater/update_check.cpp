/*
 * Runs update checks as Asio coroutines and keeps the result in AppState's pending slot.
 * `check_for_update` answers from the slot while an install runs and serialises checks through
 * `update_check_lock`. A found release is stored, a "no release" answer clears the slot, and a
 * failure leaves the slot alone and answers differently for manual and background checks.
 * `update_check_loop` calls it after a first delay and then at each interval. It emits the
 * update-available event and a notification only when the found version differs from the one
 * pending before that check.
 */
#include "updater/update_check.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include "logging/logging.hpp"

namespace qm::updater {
namespace asio = boost::asio;

namespace {
spdlog::logger& log() {
    return logger("updater");
}
} // namespace

namespace {

constexpr std::string_view kUpdateAvailable = "update-available";

// Copies the string views into the owned strings that `AppError` holds.
AppError app_error(UpdateErrorText text) {
    return AppError(std::string(text.kind), std::string(text.message));
}

} // namespace

// The slot's lock is held only while the `UpdateInfo` copy is derived.
std::optional<UpdateInfo> pending_update_info(AppState& state) {
    auto pending = state.lock_pending_update();
    if (!*pending) return std::nullopt;
    return update_info(**pending);
}

asio::awaitable<Result<std::optional<UpdateInfo>, AppError>>
check_for_update(UpdateContext context, bool manual) {
    AppState& state = *context.state;
    // The update being installed is never replaced; the check answers it at once.
    if (state.update_installing.load()) co_return pending_update_info(state);
    // Held until the coroutine returns, so a manual check and a background check never overlap or
    // store their results out of order.
    auto serialised = co_await state.update_check_lock.lock();

    auto found = co_await context.updater->check();
    // `found` is true when the check succeeded; `*found` is true when it found a release.
    if (found && *found) {
        const PendingUpdate& update = **found;
        log().info("update {} available (running {})", update.version, update.current_version);
        // `update` refers into `found`, so the info is taken before the release is moved into the
        // slot.
        UpdateInfo info = update_info(update);
        *state.lock_pending_update() = std::move(**found);
        co_return info;
    }
    if (found) {
        log().info("no update available");
        // A successful check with no release drops any release that was pending before.
        state.lock_pending_update()->reset();
        co_return std::nullopt;
    }
    const UpdateFailure& failure = found.error();
    // In the background an invalid endpoint answers nothing, whereas other failures answer the
    // release still pending.
    if (failure.kind == UpdateFailure::Kind::InvalidEndpoint) {
        log().error("update endpoint invalid: {}", failure.detail);
        if (manual) co_return std::unexpected(app_error(check_error_text(failure)));
        co_return std::nullopt;
    }
    log().warn("update check failed: {}", failure.detail);
    if (manual) co_return std::unexpected(app_error(check_error_text(failure)));
    // For example, a background network error while 1.5.0 is pending still answers 1.5.0.
    co_return pending_update_info(state);
}

Sleeper timer_sleeper() {
    return [](std::chrono::seconds duration) -> asio::awaitable<bool> {
        // `as_tuple` turns a cancelled wait into an error code instead of an exception, so the
        // sleeper returns false and the loop ends.
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    };
}

asio::awaitable<void> update_check_loop(UpdateContext context, Sleeper sleep) {
    if (!co_await sleep(kFirstCheckDelay)) co_return;
    for (;;) {
        // Read before the check, because a successful check replaces the slot.
        std::optional<std::string> remembered;
        if (auto pending = pending_update_info(*context.state)) remembered = pending->version;
        auto checked = co_await check_for_update(context, false);
        // With 1.4.0 pending, finding 1.4.0 again stays silent and finding 1.5.0 emits. A failed
        // background check answers the pending release, which equals `remembered`, so nothing
        // repeats.
        if (checked && *checked && (*checked)->version != remembered) {
            const UpdateInfo& info = **checked;
            context.state->emit_event(kUpdateAvailable, to_json(info));
            if (context.unless_window_visible) {
                // Captures the shared state and a copy of the version, so the callback stays valid
                // after this iteration ends.
                context.unless_window_visible([state = context.state, version = info.version] {
                    state->notify("Đã có phiên bản mới",
                                  fmt::format("Quillmark {} sẵn sàng. Mở ứng dụng để cập nhật.",
                                              version));
                });
            }
        }
        // The interval runs from the end of each check, not on a fixed schedule.
        if (!co_await sleep(kCheckInterval)) co_return;
    }
}

} // namespace qm::updater
