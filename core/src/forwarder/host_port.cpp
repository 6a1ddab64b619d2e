/*
 * Parses host-and-port text into a HostPort and formats one back as an authority, bracketing IPv6
 * addresses in both directions.
 */
#include "forwarder/host_port.hpp"

namespace qm {

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
    // Only one leading '+' is dropped, so a lone "+" then fails as empty.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The check runs after each digit, so the 32-bit value stays at or below 655359 and cannot
        // wrap. For example, "65536" fails at its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']', 1);
        if (close == std::string_view::npos) return std::nullopt;
        HostPort out{std::string(text.substr(1, close - 1)), default_port};
        auto rest = text.substr(close + 1);
        // In the bracketed form the host is kept without brackets. "[::1]" keeps the default port,
        // "[::1]:8080" gives port 8080, and any other text after ']' fails.
        if (rest.empty()) return out;
        if (rest.front() != ':') return std::nullopt;
        auto port = parse_port_number(rest.substr(1));
        if (!port) return std::nullopt;
        out.port = *port;
        return out;
    }
    // The last colon splits host from port: "a.b:81" gives host "a.b" and port 81, while "a.b:"
    // fails because an empty port does not parse.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return HostPort{std::string(text), default_port};
    auto host = text.substr(0, colon);
    // A second colon means a bare IPv6 address, which carries no port.
    if (host.find(':') != std::string_view::npos) return HostPort{std::string(text), default_port};
    auto port = parse_port_number(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return HostPort{std::string(host), *port};
}

std::string format_authority(std::string_view host, std::uint16_t port) {
    std::string out;
    out.reserve(host.size() + 8);
    // The host "::1" with port 443 gives "[::1]:443"; a host that already starts with '[' is
    // written as given.
    bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
    if (bracket) out += '[';
    out += host;
    if (bracket) out += ']';
    out += ':';
    out += std::to_string(port);
    return out;
}

} // namespace qm
