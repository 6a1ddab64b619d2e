/*
 * Turns the theme setting into a Theme and picks the background before the page paints: anything
 * but Light, including no known theme, gets dark.
 */
#include "shell/theme.hpp"

namespace qm::shell {

Theme theme_from_setting(std::string_view setting) {
    if (setting == "dark") return Theme::Dark;
    if (setting == "light") return Theme::Light;
    return Theme::System;
}

config::Rgba background_for(std::optional<Theme> effective) {
    if (effective == Theme::Light) return {0xEE, 0xF0, 0xF4, 0xFF};
    return {0x0D, 0x0E, 0x11, 0xFF};
}

} // namespace qm::shell
