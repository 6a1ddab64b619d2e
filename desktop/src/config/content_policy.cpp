#include "config/content_policy.hpp"

#include "api/qr_image.hpp"

#include <array>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace qm::config {
namespace {

// The QR-code image service of the top-up screen and the host of account avatars.
constexpr std::array<std::string_view, 4> kImgSources{"'self'", "data:", kQrImageOrigin,
                                                      "https://lh3.googleusercontent.com"};
constexpr std::array<std::string_view, 1> kDefaultSources{"'self'"};
// Components set inline styles; scripts, not styles, are what the hashes guard.
constexpr std::array<std::string_view, 2> kStyleSources{"'self'", "'unsafe-inline'"};
constexpr std::array<std::string_view, 2> kFontSources{"'self'", "data:"};
// The bridge is a script-message handler, not a network connection: nothing may be fetched,
// not even from the page's own origin.
constexpr std::array<std::string_view, 1> kConnectSources{"'none'"};

constexpr std::array<PolicyDirective, 5> kBasePolicy{{
    {"default-src", kDefaultSources},
    {"img-src", kImgSources},
    {"style-src", kStyleSources},
    {"font-src", kFontSources},
    {"connect-src", kConnectSources},
}};

} // namespace

std::span<const PolicyDirective> base_policy() {
    return kBasePolicy;
}

std::string content_policy(std::span<const std::string> script_hashes) {
    std::string text;
    for (const auto& directive : kBasePolicy) {
        if (!text.empty()) text += "; ";
        text += directive.name;
        for (auto source : directive.sources) {
            text += ' ';
            text += source;
        }
    }
    text += "; script-src 'self'";
    for (const auto& hash : script_hashes) {
        text += ' ';
        text += hash;
    }
    return text;
}

std::string sha256_source(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'";
}

} // namespace qm::config
