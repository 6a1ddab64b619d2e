// The fixed application configuration and the policy text built from it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "api/qr_image.hpp"
#include "config/app_config.hpp"
#include "config/content_policy.hpp"
#include "util/json.hpp"

namespace qm::config {
namespace {

// Each identity field is compared with an exact literal, and the identifier's length is checked as
// well, so changing the identifier means updating both expectations.
TEST(AppConfig, IdentityAndWindow) {
    const auto& config = app_config();
    EXPECT_EQ(config.identity.product_name, "Quillmark");
    EXPECT_EQ(config.identity.version, "0.2.0");
    EXPECT_EQ(config.identity.identifier, "com.quillmark.desktop");
    EXPECT_EQ(config.identity.identifier.size(), 21u);
    EXPECT_EQ(config.identity.description, "Quillmark desktop app");
    EXPECT_EQ(config.identity.package_name, "quillmark-desktop");

    const auto& w = config.window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "qm://app/index.html");
    EXPECT_EQ(w.title, "Quillmark");
    EXPECT_EQ(w.size, (Size{1100, 720}));
    EXPECT_EQ(w.min_size, (Size{1000, 680}));
    EXPECT_EQ(w.background, (Rgba{13, 14, 17, 255}));
    struct Flag {
        const char* name;
        bool value, expected;
    } flags[] = {
        {"centered", w.centered, true},
        {"visible at creation", w.visible_at_creation, false},
        {"resizable", w.resizable, true},
        {"maximizable", w.maximizable, true},
        {"minimizable", w.minimizable, true},
        {"closable", w.closable, true},
        {"decorations", w.decorations, true},
        {"focus", w.focus_on_creation, true},
        {"fullscreen", w.fullscreen, false},
        {"maximized", w.maximized, false},
        {"transparent", w.transparent, false},
        {"always on top", w.always_on_top, false},
        {"always on bottom", w.always_on_bottom, false},
        {"all workspaces", w.on_all_workspaces, false},
        {"skip taskbar", w.skip_taskbar, false},
        {"file drop", w.file_drop, true},
    };
    // The flag's name is streamed into each failure, so the one failing comparison inside this
    // loop still says which window flag is wrong.
    for (const auto& flag : flags)
        EXPECT_EQ(flag.value, flag.expected) << flag.name;
    // The window URL must sit under the configured origin, so changing either value on its own
    // fails here.
    EXPECT_TRUE(w.url.starts_with(config.origin));
}

TEST(AppConfig, PageMayOnlyInvokeListenAndRestart) {
    const auto& operations = app_config().page_operations;
    // Copying into a vector compares order and count as well as membership, so an extra, missing
    // or reordered operation fails.
    EXPECT_EQ(std::vector(operations.begin(), operations.end()),
              (std::vector{PageOperation::Invoke, PageOperation::Listen, PageOperation::Unlisten,
                           PageOperation::Restart}));
}

TEST(AppConfig, BundleIconsInOrder) {
    const auto& icons = app_config().bundle_icons;
    // The icon list is compared in the same way, so the order of the icon paths matters too.
    EXPECT_EQ(std::vector(icons.begin(), icons.end()),
              (std::vector<std::string_view>{"icons/32x32.png", "icons/128x128.png",
                                             "icons/128x128@2x.png", "icons/icon.icns",
                                             "icons/icon.ico"}));
}

TEST(AppConfig, UpdaterObjectCarriesAMinisignKeyFile) {
    auto updater = parse_json(updater_config_json());
    ASSERT_TRUE(updater);
    // Exactly four keys are allowed, and each one is checked below: endpoints,
    // requireSignedVersion, windows and pubkey.
    ASSERT_EQ(updater->size(), 4u);
    ASSERT_EQ((*updater)["endpoints"].size(), 1u);
    std::string endpoint = (*updater)["endpoints"][0];
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/tai-app/latest.json"));
    EXPECT_EQ((*updater)["requireSignedVersion"], true);
    EXPECT_EQ((*updater)["windows"], (Json{{"installMode", "passive"}}));

    std::string pubkey = (*updater)["pubkey"];
    // The pubkey value is itself base64 of a whole key file; 152 characters decode to 114 bytes,
    // so a buffer the size of the input is always large enough.
    ASSERT_EQ(pubkey.size(), 152u);
    std::string file(pubkey.size(), '\0');
    // EVP_DecodeBlock does not strip '=' padding: it counts the zero bytes it yields in n, which
    // is why the result is trimmed next.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(file.data()),
                            reinterpret_cast<const unsigned char*>(pubkey.data()),
                            static_cast<int>(pubkey.size()));
    ASSERT_GT(n, 0);
    // Cutting at the first NUL drops those padding bytes; with no padding, n is the exact decoded
    // length.
    file.resize(file.find('\0') == std::string::npos ? n : file.find('\0'));
    auto newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
    // Everything after the first newline is kept, which is the key line together with its own line
    // end.
    std::string key_line = file.substr(newline + 1);
    EXPECT_EQ(key_line.size(), 57u);         // 56 base64 characters and the line end
    EXPECT_TRUE(key_line.starts_with("RW")); // "Ed": an Ed25519 key
    EXPECT_TRUE(key_line.ends_with("\n"));
}

TEST(ContentPolicy, DirectivesInOrderWithScriptHashes) {
    // The base text ends with script-src 'self' and has no closing semicolon, so any hashes extend
    // the script-src directive, each one after a single space.
    const std::string base = "default-src 'self'; "
                             "img-src 'self' data: https://img.vietqr.io "
                             "https://lh3.googleusercontent.com; "
                             "style-src 'self' 'unsafe-inline'; "
                             "font-src 'self' data:; "
                             "connect-src 'none'; "
                             "script-src 'self'";
    // An empty hash list gives the base policy unchanged, with no trailing space.
    EXPECT_EQ(content_policy({}), base);
    const std::vector<std::string> hashes{"'sha256-a'", "'sha256-b'"};
    EXPECT_EQ(content_policy(hashes), base + " 'sha256-a' 'sha256-b'");
}

// The top-up QR images come from the host the local API builds their addresses with.
TEST(ContentPolicy, AllowsTheQrImageOrigin) {
    // A space on each side means the origin must appear as a whole source entry, not as part of a
    // longer host, and not as the last token.
    EXPECT_NE(content_policy({}).find(std::string(" ") + std::string(qm::kQrImageOrigin) + " "), std::string::npos);
}

TEST(ContentPolicy, Sha256SourceForm) {
    // The expected form is the quoted sha256- prefix and a padded standard base64 digest; the two
    // inputs pin both the hashing and the encoding.
    EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

} // namespace
} // namespace qm::config
