#pragma once
// What the update check and install routines work with: the shared state, the updater built
// from the application's configuration, and the few things of the desktop they need.
#include <chrono>
#include <functional>
#include <memory>

#include "state/app_state.hpp"
#include "updater/update_progress.hpp"
#include "updater/updater.hpp"

namespace qm::updater {

struct UpdateContext {
    std::shared_ptr<AppState> state;
    std::shared_ptr<const Updater> updater;
    // Runs `fn` unless the main window exists and is visible. The answer is found on the main
    // thread, so no caller ever waits for it.
    std::function<void(std::function<void()> fn)> unless_window_visible;
    // Asks for a restart through the normal exit path. Any thread.
    std::function<void()> request_restart;
    // The time source of the progress events' spacing.
    ProgressThrottle::Now progress_clock = &std::chrono::steady_clock::now;
};

} // namespace qm::updater
