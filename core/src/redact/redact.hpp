#pragma once
// Hiding secrets in text bound for log files, exported logs and the screen, and making
// random tokens. Every function is safe to call from any thread.
#include <string>
#include <string_view>

namespace qm {

// First and last four characters joined by "…" when the text has 11 or more characters,
// "****" otherwise. Counts characters, not bytes.
std::string mask(std::string_view secret);

// Masks JWTs, bearer tokens, key-value secrets, key identifiers and local API tokens.
std::string redact_secrets(std::string_view text);

// a.b.c.d becomes a.b.x.x, except loopback addresses 127.x.x.x. For exported logs only.
std::string mask_ipv4(std::string_view text);

// 32 random bytes from a cryptographically secure source, base64url without padding (43 chars).
std::string random_token();

// "qml_" + random_token(): the local API's bearer token (47 chars).
std::string generate_api_token();

} // namespace qm
