#pragma once
// The last code of a normal shutdown (quit, last window closed, or a restart). It runs once per
// process, however many ways the end is reached.
#include <functional>

namespace qm::app {

// Steps run in the order added, on the main thread.
void add_exit_step(std::function<void()> step);

// Runs the steps, logs "exit" and waits (briefly) for the log to reach its file; later calls
// do nothing.
void run_exit_path();

} // namespace qm::app
