#pragma once
// The window's colour theme and the background shown before the page paints.
#include <optional>
#include <string_view>

#include "config/app_config.hpp"

namespace qm::shell {

enum class Theme { Dark, Light, System };

// "dark" and "light" force that theme; any other setting follows the system.
Theme theme_from_setting(std::string_view setting);

// Light uses #EEF0F4; dark, and a system theme that cannot be determined, #0D0E11.
config::Rgba background_for(std::optional<Theme> effective);

} // namespace qm::shell
