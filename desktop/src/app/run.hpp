#pragma once
// The normal start of the desktop application: one copy per user, the window with the embedded
// UI, the main loop, and the exit path (followed by a restart when the page asked for one).

namespace qm::app {

// Returns the process's exit status; does not return when the program restarts itself.
int run(int argc, char** argv);

} // namespace qm::app
