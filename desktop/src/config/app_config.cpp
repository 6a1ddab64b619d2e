/*
 * Holds the shell's build-time configuration as one constexpr AppConfig in this file and hands it
 * out by reference. The spans inside it point at this file's constexpr arrays, so they stay valid
 * for the whole run. updater_config_json renders the updater part as JSON text on its first call
 * and returns a view of that cached string afterwards.
 */
#include "config/app_config.hpp"

#include <string>

#include "util/folders.hpp"
#include "util/json.hpp"

namespace qm::config {
namespace {

// AppConfig::bundle_icons spans this array, so adding an icon also means raising its declared size
// of 5.
constexpr std::array<std::string_view, 5> kBundleIcons{"icons/32x32.png", "icons/128x128.png",
                                                       "icons/128x128@2x.png", "icons/icon.icns",
                                                       "icons/icon.ico"};

// Lists every PageOperation value, so the page may reach all four shell operations.
constexpr std::array<PageOperation, 4> kPageOperations{
    PageOperation::Invoke, PageOperation::Listen, PageOperation::Unlisten, PageOperation::Restart};

// The key that signs releases. The two-line minisign public-key file, base64 encoded.
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjZDQTc2QkIxMzlERDY1OQpSV1JaMXAwVHUzYkt0dD"
    "Q4"
    "ZXJtdFBEc25MWEFocHJPZFNsbTVDUEFVOG1qVERaWmpmWlNCYWtoMQo=";

// The window is created hidden (visible_at_creation false) at 1100×720, which is above its
// 1000×680 minimum, with an opaque background of (13, 14, 17).
constexpr AppConfig kAppConfig{
    .identity =
        {
            .product_name = "Quillmark",
            .version = QM_VERSION,
            .identifier = kAppIdentifier,
            .description = "Quillmark desktop app",
            .package_name = "quillmark-desktop",
        },
    .window =
        {
            .label = "main",
            .url = "qm://app/index.html",
            .title = "Quillmark",
            .size = {1100, 720},
            .min_size = {1000, 680},
            .centered = true,
            .visible_at_creation = false,
            .background = {13, 14, 17, 255},
            .resizable = true,
            .maximizable = true,
            .minimizable = true,
            .closable = true,
            .decorations = true,
            .focus_on_creation = true,
            .fullscreen = false,
            .maximized = false,
            .transparent = false,
            .always_on_top = false,
            .always_on_bottom = false,
            .on_all_workspaces = false,
            .skip_taskbar = false,
            .file_drop = true,
        },
    .updater =
        {
            .endpoint = "https://quillmark.vn/tai-app/latest.json",
            .pubkey = kUpdaterPubkey,
            .require_signed_version = true,
            .install_mode = "passive",
        },
    .bundle_icons = kBundleIcons,
    .page_operations = kPageOperations,
    .scheme = "qm",
    .origin = "qm://app",
    .dev_origin = "http://127.0.0.1:1420",
};

} // namespace

const AppConfig& app_config() {
    // Returns a reference to the namespace-scope constant; callers get no copy.
    return kAppConfig;
}

std::string_view updater_config_json() {
    // The lambda runs once, on the first call, and the static string it fills keeps the returned
    // string_view valid from then on.
    static const std::string text = [] {
        const auto& updater = kAppConfig.updater;
        // The text has the form
        // {"endpoints":[endpoint],"pubkey":…,"requireSignedVersion":true,"windows":{"installMode":"passive"}},
        // and the endpoint is wrapped in a one-element array.
        OrderedJson object{
            {"endpoints", OrderedJson::array({std::string(updater.endpoint)})},
            {"pubkey", std::string(updater.pubkey)},
            {"requireSignedVersion", updater.require_signed_version},
            {"windows", {{"installMode", std::string(updater.install_mode)}}},
        };
        return dump_json(object);
    }();
    return text;
}

} // namespace qm::config
