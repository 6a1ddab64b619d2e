#pragma once
// What a normal end of the program gives back, and when closing the window ends it.
namespace qm {
class AppState;
}

namespace qm::app {

// The exit handler's work, once, on the main thread: the system proxy restored when a key held
// it or a recovery file is left, the logon entry deleted when no recovery file is left after
// that, every running key stopped.
void give_back_on_exit(AppState& state);

// Whether a close request may close the window (and so end the program): not while the state
// is missing or `closeToTray` is on; the window then only hides.
bool window_may_close(AppState* state);

} // namespace qm::app
