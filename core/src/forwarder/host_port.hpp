#pragma once
// A host with a port: the form of an upstream proxy and of every target a client asks for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct HostPort {
    std::string host; // as written; an IPv6 address without brackets
    std::uint16_t port = 0;

    // Equal when the ports are equal and the host texts are equal byte for byte.
    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address. The host may come out empty;
// callers that need one test it themselves.
std::optional<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port);

// An optional "+", then decimal digits only (leading zeros allowed), at most 65535.
std::optional<std::uint16_t> parse_port_number(std::string_view text);

// "host:port", with the host in brackets when it contains ':' and is not bracketed already.
std::string format_authority(std::string_view host, std::uint16_t port);

} // namespace qm
