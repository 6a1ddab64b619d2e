/*
 * Builds the content security policy text from the generated base directives plus the caller's
 * script hashes, and formats SHA-256 digests as CSP hash sources.
 */
#include "config/content_policy.hpp"

#include <array>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "content_policy_data.hpp"

namespace qm::config {
namespace {

// The directives are kept in content_policy.json, which the UI's browser tests serve as well.
constexpr auto& kBasePolicy = generated::kBasePolicy;

} // namespace

std::span<const PolicyDirective> base_policy() {
    return kBasePolicy;
}

std::string content_policy(std::span<const std::string> script_hashes) {
    std::string text;
    // Directives are joined with "; ", and each name is followed by its sources separated by
    // single spaces, for example "img-src 'self' data:".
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
    // The buffer fits base64 of the 32-byte digest: 4·⌈32/3⌉ = 44 characters plus the NUL that
    // EVP_EncodeBlock writes. The returned length of 44 excludes that NUL.
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'";
}

} // namespace qm::config
