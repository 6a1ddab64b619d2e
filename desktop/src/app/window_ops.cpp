/*
 * Carries out window operations on a shell::Shell: raising the window, setting its theme and
 * matching background, shrinking it into the monitor's work area, and reacting to a second start.
 * None of these returns an error; shell failures are logged as warnings or dropped.
 */
#include "app/window_ops.hpp"

#include <algorithm>

#include "logging/logging.hpp"

namespace qm::app {

namespace {

// A function-local static, so the "app" logger is looked up once, on first use.
spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("app");
    return logger;
}
} // namespace

void show_main_window(shell::Shell& shell) {
    shell.present();
}

void apply_window_theme(shell::Shell& shell, std::string_view setting) {
    const auto theme = shell::theme_from_setting(setting);
    if (auto set = shell.set_theme(theme); !set)
        logs().warn("set window theme failed: {}", set.error().message);
    // With the System theme the background follows the theme the shell reports as in effect, not
    // the setting itself.
    const auto effective = theme == shell::Theme::System ? shell.effective_theme() : theme;
    (void)shell.set_background(shell::background_for(effective));
}

void fit_window_to_work_area(shell::Shell& shell) {
    const auto area = shell.work_area();
    // Without a work area, or without window sizes, the window is left untouched.
    if (!area) return;
    const auto sizes = shell.window_sizes();
    if (!sizes) return;
    const auto& configured = config::app_config().window.min_size;
    const auto fit = shell::plan_window_fit(*area, *sizes,
                                            {double(configured.width), double(configured.height)});
    if (fit.min_size) shell.set_min_size(*fit.min_size);
    if (fit.size) {
        shell.set_size(*fit.size);
        // position is read unchecked whenever size is set, so plan_window_fit must give both
        // together.
        shell.move_to(fit.position->first, fit.position->second);
        logs().info("window fitted to work area: {}x{} at scale {}", fit.size->width,
                     fit.size->height, area->scale);
    }
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args) {
    // The flag is looked for anywhere in args, program path included.
    if (std::ranges::find(args, "--minimized") != args.end()) return;
    show_main_window(shell);
}

} // namespace qm::app
