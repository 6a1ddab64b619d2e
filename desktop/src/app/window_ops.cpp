#include "app/window_ops.hpp"

#include <algorithm>
#include <spdlog/spdlog.h>

namespace qm::app {

void show_main_window(shell::Shell& shell) {
    shell.present();
}

void apply_window_theme(shell::Shell& shell, std::string_view setting) {
    const auto theme = shell::theme_from_setting(setting);
    if (auto set = shell.set_theme(theme); !set)
        spdlog::warn("set window theme failed: {}", set.error().message);
    const auto effective = theme == shell::Theme::System ? shell.effective_theme() : theme;
    (void)shell.set_background(shell::background_for(effective));
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args) {
    if (std::ranges::find(args, "--minimized") != args.end()) return;
    show_main_window(shell);
}

} // namespace qm::app
