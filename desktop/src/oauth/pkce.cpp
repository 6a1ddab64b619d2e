/*
 * Makes the PKCE pair: the verifier is a random token, and the challenge is the unpadded base64url
 * encoding of the SHA-256 digest of the verifier's bytes.
 */
#include "oauth/pkce.hpp"

#include <array>
#include <cstdint>

#include <openssl/sha.h>

#include "redact/redact.hpp"
#include "util/base64.hpp"

namespace qm::oauth {

std::string make_verifier() {
    return random_token();
}

std::string challenge_for(std::string_view verifier) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url_encode(digest);
}

} // namespace qm::oauth
