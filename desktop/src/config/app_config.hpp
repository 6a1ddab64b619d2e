#pragma once
// The fixed configuration the shell is built with: identity, the one window, the updater's
// settings, the bundle icons and what the page may call. Nothing here changes at run time.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qm::config {

struct Identity {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view description;
    std::string_view package_name;
};

struct Rgba {
    std::uint8_t red, green, blue, alpha;
    friend constexpr bool operator==(Rgba, Rgba) = default;
};

struct Size {
    int width, height;
    friend constexpr bool operator==(Size, Size) = default;
};

struct WindowConfig {
    std::string_view label;
    std::string_view url; // the page of the embedded asset set the window opens
    std::string_view title;
    Size size;
    Size min_size;
    bool centered;
    bool visible_at_creation;
    Rgba background;
    bool resizable, maximizable, minimizable, closable;
    bool decorations;
    bool focus_on_creation;
    bool fullscreen, maximized, transparent;
    bool always_on_top, always_on_bottom, on_all_workspaces;
    bool skip_taskbar;
    bool file_drop;
};

struct UpdaterConfig {
    std::string_view endpoint;
    std::string_view pubkey; // a minisign public-key file, base64 encoded once more
    bool require_signed_version;
    std::string_view install_mode;
};

// The shell operations the page may reach, by role. Commands of the command bridge are not on
// this list: every bound command is callable.
enum class PageOperation { Invoke, Listen, Unlisten, Restart };

struct AppConfig {
    Identity identity;
    WindowConfig window;
    UpdaterConfig updater;
    std::span<const std::string_view> bundle_icons;
    std::span<const PageOperation> page_operations;
    std::string_view scheme; // the URI scheme the embedded page is served from
    std::string_view origin; // scheme://host of the page
    // The development server's origin; its page replaces the embedded one only in development
    // builds, and only when asked for.
    std::string_view dev_origin;
};

const AppConfig& app_config();

// The hosts whose https links the page may open in the system browser: the maker's site, the
// messaging service's web host, the social network's site and two chat services' short links.
// Compared exactly with the link's lower-cased host; no subdomains.
inline constexpr std::array<std::string_view, 7> kExternalLinkHosts = {
    "quillmark.vn", "www.quillmark.vn", "zalo.me", "facebook.com",
    "www.facebook.com", "m.me", "t.me",
};

// The updater's configuration as the JSON object text its plugin reads.
std::string_view updater_config_json();

} // namespace qm::config
