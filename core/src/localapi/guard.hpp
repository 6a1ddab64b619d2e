#pragma once
// The request guard: the Host must name this server on the loopback address, /v1 calls must not
// come from another web origin and must carry the bearer token. Every response gets the security
// headers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "localapi/http.hpp"
#include "localapi/local_api_error.hpp"
#include "localapi/server_state.hpp"

namespace qm::localapi {

// "127.0.0.1:{port}", "localhost:{port}", "[::1]:{port}"
std::array<std::string, 3> allowed_hosts(std::uint16_t port);

// The Host, trimmed and lower-cased, when it is one of the allowed hosts; nothing when it is
// missing, unreadable, not allowed, or given twice (the guard must not pick one of two).
std::optional<std::string> check_host(const RequestHead& head, std::uint16_t port);

// Compares SHA-256 digests with a constant-time fold; an empty stored token matches nothing.
bool token_matches(std::string_view stored, std::string_view presented);

// The request target split up: the authority of an absolute-form target, the path, the query.
struct Target {
    std::optional<std::string_view> authority;
    std::string_view path;
    std::string_view query;
};
Target split_target(std::string_view target);

// The guard's checks in order; the first refusal, or nothing when the request may pass.
std::optional<LocalApiError> guard_refusal(const ServerState& state, const RequestHead& head,
                                           const Target& target);

// x-content-type-options, x-frame-options, referrer-policy, cross-origin-resource-policy, and
// cache-control no-store unless the response set its own.
void add_security_headers(Response& response);

} // namespace qm::localapi
