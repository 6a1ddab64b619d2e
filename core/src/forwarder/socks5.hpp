#pragma once
// The SOCKS5 side of a key port (no authentication, CONNECT only). Internal to the forwarder
// module.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "forwarder/shared.hpp"

namespace qm {

namespace socks5_reply {
inline constexpr std::uint8_t kSucceeded = 0x00;
inline constexpr std::uint8_t kGeneralFailure = 0x01;
inline constexpr std::uint8_t kNotAllowed = 0x02;
inline constexpr std::uint8_t kConnectionRefused = 0x05;
inline constexpr std::uint8_t kCommandNotSupported = 0x07;
inline constexpr std::uint8_t kAddressTypeNotSupported = 0x08;
} // namespace socks5_reply

// Every reply has the same ten bytes apart from REP: the bound address is never disclosed.
std::array<std::uint8_t, 10> socks5_reply_bytes(std::uint8_t rep);

// The text form of a 16-byte IPv6 address (lower-case hex, longest zero run as "::",
// IPv4-mapped addresses as ::ffff:a.b.c.d).
std::string ipv6_text(std::span<const std::uint8_t, 16> bytes);

// Serves one SOCKS5 client whose first byte (0x05) has been peeked.
boost::asio::awaitable<void> serve_socks5(boost::asio::ip::tcp::socket& client,
                                          ForwarderShared& shared);

} // namespace qm
