/*
 * Decides whether a request may reach a handler and adds security headers to responses.
 * guard_refusal runs its checks in a fixed order. The Host header, and any absolute-form
 * authority, must be a loopback name with the server's port. Only paths starting with /v1 then go
 * on to the origin check and the bearer-token check, and the first refusal found is returned.
 * Header values holding bytes other than tab and printable ASCII are refused, and host names are
 * lower-cased before they are compared.
 */
#include "localapi/guard.hpp"

#include <charconv>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/sha256.hpp"

namespace qm::localapi {

namespace {

// True when every byte is a tab or printable ASCII; an empty value counts as readable.
bool readable(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

// One of allowed_hosts(port), compared without building them.
bool is_allowed(std::string_view host, std::uint16_t port) {
    // Eight bytes hold any uint16_t in decimal, which needs at most five digits, so to_chars has
    // room here.
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    const std::string_view port_text(digits, static_cast<std::size_t>(end - digits));
    // Length, prefix and suffix are tested together. For port 8123, "localhost:8123" is 10 + 4
    // bytes, starts with "localhost:" and ends with "8123", while "localhost:18123" fails the
    // length test. The test is case-sensitive, so callers lower-case the host first.
    for (std::string_view prefix : {"127.0.0.1:", "localhost:", "[::1]:"})
        if (host.size() == prefix.size() + port_text.size() && host.starts_with(prefix) && host.ends_with(port_text))
            return true;
    return false;
}

LocalApiError forbidden_host(std::uint16_t port) {
    return LocalApiError::with_message(
        403, "FORBIDDEN_HOST",
        fmt::format("Chỉ nhận yêu cầu gửi tới 127.0.0.1:{} hoặc localhost:{}.", port, port));
}

constexpr std::string_view kMissingToken =
    "Thiếu token. Gửi header Authorization: Bearer <token> (lấy trong Cài đặt → API).";
constexpr std::string_view kWrongToken = "Token không đúng. Lấy token trong Quillmark: Cài đặt → API.";

std::optional<LocalApiError> origin_refusal(const RequestHead& head, std::uint16_t port) {
    bool cross = false;
    // A Sec-Fetch-Site of cross-site or same-site marks the request as coming from another origin.
    // Same-origin, none, an unreadable value or a missing header leave cross false.
    if (auto it = head.find("sec-fetch-site"); it != head.end() && readable(it->value())) {
        cross = equals_ignoring_ascii_case(it->value(), "cross-site") ||
                equals_ignoring_ascii_case(it->value(), "same-site");
    }
    const auto refuse = LocalApiError::make(403, "FORBIDDEN_ORIGIN", "Trang web khác không được gọi API nội bộ.");
    auto origin = head.find(http::field::origin);
    // Without an Origin header, only the Sec-Fetch-Site signal can refuse the request.
    if (origin == head.end()) {
        if (cross) return refuse;
        return std::nullopt;
    }
    if (!readable(origin->value())) return refuse;
    const std::string value = lower(trim_ascii(origin->value()));
    const bool matches = value.starts_with("http://") && is_allowed(std::string_view(value).substr(7), port);
    if (!matches || cross) return refuse;
    return std::nullopt;
}

std::optional<LocalApiError> token_refusal(const ServerState& state, const RequestHead& head) {
    const auto missing = LocalApiError::make(401, "UNAUTHORIZED", kMissingToken);
    auto it = head.find(http::field::authorization);
    // A missing or unreadable header gives the missing-token error, as does any scheme other than
    // Bearer, so only a well-formed Bearer header reaches the token comparison.
    if (it == head.end() || !readable(it->value())) return missing;
    const std::string_view value = trim_ascii(it->value());
    const std::size_t space = value.find(' ');
    // The first space must come right after the six-letter scheme. "Bearer abc" passes, and so
    // does "Bearer  abc" because the token is trimmed. "Bearer" alone and "Bearer\tabc" are
    // refused.
    if (space != 6 || !equals_ignoring_ascii_case(value.substr(0, 6), "bearer")) return missing;
    const std::string_view presented = trim_ascii(value.substr(space + 1));
    // When no token is configured, every request gets the wrong-token error.
    if (!state.token || !state.token->matches(presented))
        return LocalApiError::make(401, "UNAUTHORIZED", kWrongToken);
    return std::nullopt;
}

} // namespace

std::array<std::string, 3> allowed_hosts(std::uint16_t port) {
    return {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port),
            fmt::format("[::1]:{}", port)};
}

std::optional<std::string> check_host(const RequestHead& head, std::uint16_t port) {
    if (head.count(http::field::host) != 1) return std::nullopt;
    const std::string_view value = head.find(http::field::host)->value();
    if (!readable(value)) return std::nullopt;
    // Lower-casing before is_allowed lets "LocalHost:8123" pass, and the lower-cased form is what
    // the caller receives.
    std::string host = lower(trim_ascii(value));
    if (!is_allowed(host, port)) return std::nullopt;
    return host;
}

TokenDigest token_digest(std::string_view token) {
    return sha256_of(token);
}

// ORs the XOR of every byte pair into diff, so the loop does the same work wherever the first
// differing byte lies.
bool digests_match(const TokenDigest& a, const TokenDigest& b) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

bool token_matches(std::string_view stored, std::string_view presented) {
    if (stored.empty()) return false;
    // Hashing both sides first means equal-length digests are compared whatever the lengths of the
    // two tokens.
    return digests_match(token_digest(stored), token_digest(presented));
}

Target split_target(std::string_view target) {
    Target out;
    std::string_view rest = target;
    const std::size_t scheme_end = target.find("://");
    if (!target.empty() && target.front() != '/' && scheme_end != std::string_view::npos) {
        rest = target.substr(scheme_end + 3);
        const std::size_t end = rest.find_first_of("/?#");
        out.authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
        if (!rest.empty() && rest.front() == '?') {
            out.path = "/";
            out.query = rest.substr(1);
            return out;
        }
    }
    const std::size_t q = rest.find('?');
    out.path = rest.substr(0, q);
    if (q != std::string_view::npos) out.query = rest.substr(q + 1);
    return out;
}

std::optional<LocalApiError> guard_refusal(const ServerState& state, const RequestHead& head,
                                           const Target& target) {
    if (!check_host(head, state.port)) return forbidden_host(state.port);
    // The authority of an absolute-form target must also name this server, so a good Host header
    // cannot carry a target aimed at another host.
    if (target.authority && !is_allowed(lower(*target.authority), state.port)) return forbidden_host(state.port);
    // Paths outside /v1, such as the docs and the redirect, need only the host checks.
    if (!target.path.starts_with("/v1")) return std::nullopt;
    if (auto refusal = origin_refusal(head, state.port)) return refusal;
    return token_refusal(state, head);
}

void add_security_headers(Response& response) {
    response.set("x-content-type-options", "nosniff");
    response.set("x-frame-options", "DENY");
    response.set("referrer-policy", "no-referrer");
    response.set("cross-origin-resource-policy", "same-origin");
    // A response that set its own caching, such as the docs assets, keeps it; every other response
    // gets no-store.
    if (response.find(http::field::cache_control) == response.end())
        response.set(http::field::cache_control, "no-store");
}

} // namespace qm::localapi
