/*
 * Runs the tray menu's three actions as coroutines on the shared AppState; toggle and change-IP
 * read the home key id first and, without one, raise the window or return quietly. Every failure
 * ends as a notification titled kTrayTitle, never as a returned error, and only the toggle also
 * brings the window up, through the show_window callback it was handed.
 */
#include "app/tray_actions.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "state/app_state.hpp"

namespace qm::app {

boost::asio::awaitable<void> tray_toggle_key(std::shared_ptr<AppState> state,
                                             std::function<void()> show_window) {
    const auto id = state->home_key_id();
    if (!id) {
        show_window();
        co_return;
    }
    // The running-key lock is a temporary held only for this statement, so it is released before
    // any co_await and the branch is fixed by the state at this moment.
    const bool running = find_running_key(*state->lock_running(), *id) != nullptr;
    std::optional<AppError> failure;
    if (running) {
        if (auto done = co_await state->disconnect_key(*id); !done) failure = done.error();
    } else if (state->settings().system_proxy_on_connect) {
        if (auto done = co_await state->enable_system_proxy(*id); !done) failure = done.error();
    } else {
        if (auto done = co_await state->connect_key(*id, std::nullopt, std::nullopt, true); !done)
            failure = done.error();
    }
    // failure holds the error of whichever branch ran; the window comes up so the user can act on
    // the notified problem.
    if (failure) {
        state->notify(kTrayTitle, failure->message);
        show_window();
    }
}

boost::asio::awaitable<void> tray_change_ip(std::shared_ptr<AppState> state) {
    const auto id = state->home_key_id();
    if (!id) co_return;
    if (auto changed = co_await state->change_ip(*id, std::nullopt, IpChangeSource::Manual);
        !changed)
        state->notify(kTrayTitle, changed.error().message);
}

boost::asio::awaitable<void> tray_fix_internet(std::shared_ptr<AppState> state) {
    if (auto fixed = co_await state->fix_internet(); fixed)
        state->notify(kTrayTitle, "Đã khôi phục kết nối Internet trực tiếp.");
    else
        state->notify(kTrayTitle, fixed.error().message);
}

} // namespace qm::app
