#pragma once
// Everything the shell is built with, put together once at start: the configuration, the
// embedded UI and the default window icon.
#include <span>

#include "assets/embedded_assets.hpp"
#include "config/app_config.hpp"
#include "util/result.hpp"

namespace qm::app {

struct AppContext {
    const config::AppConfig& config;
    const assets::EmbeddedAssetSet& assets;
    std::span<const unsigned char> window_icon; // PNG; empty when it could not be loaded
};

// The PNG bytes of the program's icon (generated at build time).
std::span<const unsigned char> window_icon_png();

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. Ends the
// process when that thread cannot start (abort) or the embedded UI is unusable (status 101).
AppContext create_app_context();

// The check the context thread runs: the window's page must be in the embedded set.
Result<void, Failure> check_embedded_ui(const config::AppConfig& config,
                                        const assets::EmbeddedAssetSet& assets);

} // namespace qm::app
