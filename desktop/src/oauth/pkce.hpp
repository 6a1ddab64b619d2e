#pragma once
// The proof that the code the browser brings back reaches the program that asked for it
// (RFC 7636, method S256).
#include <string>
#include <string_view>

namespace qm::oauth {

// 32 random bytes in unpadded base64url: 43 characters.
std::string make_verifier();

// The unpadded base64url SHA-256 of the verifier's text: 43 characters.
std::string challenge_for(std::string_view verifier);

} // namespace qm::oauth
