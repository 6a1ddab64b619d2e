#pragma once
// The window operations the rest of the program calls on: bring the window forward, apply the
// colour theme, and answer a second start of the program.
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace qm::app {

// Unminimizes, shows and focuses the main window.
void show_main_window(shell::Shell& shell);

// "dark" or "light" force that theme, anything else follows the system; the background becomes
// #0D0E11 for dark (or an unknown system theme) and #EEF0F4 for light.
void apply_window_theme(shell::Shell& shell, std::string_view setting);

// Shrinks the window into its monitor's work area when the area is smaller than the window (or
// than its minimum size) and centres it there; otherwise leaves it as it is.
void fit_window_to_work_area(shell::Shell& shell);

// A later copy was started with `args` (its program path first): raise the window unless that
// copy was started minimised (an autostart at logon).
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args);

} // namespace qm::app
