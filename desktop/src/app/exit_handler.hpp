#pragma once
// What a normal end of the program gives back, and when closing the window ends it.
#include <chrono>

namespace qm {
class AppState;
}

namespace qm::app {

// How long the exit waits for a switch of the system proxy already under way.
inline constexpr std::chrono::seconds kExitSwitchWait{5};

// The exit handler's work, once, on the main thread: switching on closed for good (after a switch
// in flight has ended, waiting at most `switch_wait`), the system proxy restored when a key held
// it or a recovery file is left, the logon entry deleted when no recovery file is left after
// that, every running key stopped.
void give_back_on_exit(AppState& state, std::chrono::milliseconds switch_wait = kExitSwitchWait);

// Once the runtime has stopped, so that no switch can still be running: a recovery file that a
// switch-on outlasting the exit's wait left is restored as well.
void give_back_after_runtime(AppState& state);

// Whether a close request may close the window (and so end the program): not while the state
// is missing or `closeToTray` is on; the window then only hides.
bool window_may_close(AppState* state);

} // namespace qm::app
