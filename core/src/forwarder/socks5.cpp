/*
 * Serves one SOCKS5 client. It reads the greeting and request under one handshake deadline, opens
 * a tunnel with connect_via_upstream, answers with a ten-byte reply and hands both sockets to
 * relay. Only the no-authentication method and the CONNECT command are accepted; anything else
 * gets an error reply or ends the connection. handshake returns nothing whenever the connection
 * should end, after sending any reply that is due.
 */
#include "forwarder/socks5.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "forwarder/deadline.hpp"
#include "forwarder/net.hpp"
#include "forwarder/relay.hpp"
#include "forwarder/tunnel.hpp"
#include "util/utf8.hpp"

namespace qm {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace forwarder_detail;

namespace {

struct Target {
    std::string host;
    std::uint16_t port = 0;
};

// Inverts read_exactly_now's result, which is falsy on success, so true here means all `size`
// bytes were read.
asio::awaitable<bool> read_exactly(tcp::socket& client, void* data, std::size_t size,
                                   Deadline& deadline) {
    co_return !co_await read_exactly_now(client, data, size, &deadline);
}

asio::awaitable<bool> write_bytes(tcp::socket& client, const void* data, std::size_t size,
                                  Deadline* deadline = nullptr) {
    co_return !co_await write_all_now(
        client, std::string_view(static_cast<const char*>(data), size), deadline);
}

// The write's outcome is ignored, because every caller ends the connection right after the reply.
asio::awaitable<void> send_reply(tcp::socket& client, std::uint8_t rep) {
    auto bytes = socks5_reply_bytes(rep);
    co_await write_bytes(client, bytes.data(), bytes.size());
}

// Greeting, method choice and request; nothing when the connection is to end.
asio::awaitable<std::optional<Target>> handshake(tcp::socket& client, Deadline& deadline) {
    // With throw_if_cancelled off, a cancellation shows up only as a failed read or write, and
    // that ends the handshake through the nullopt paths.
    co_await asio::this_coro::throw_if_cancelled(false);
    std::uint8_t header[2];
    if (!co_await read_exactly(client, header, 2, deadline)) co_return std::nullopt;
    // header[1] is the method count, at most 255, so this array always holds them all. A count of
    // zero finds no method and is answered with 0xFF.
    std::uint8_t methods[255];
    if (!co_await read_exactly(client, methods, header[1], deadline)) co_return std::nullopt;
    const bool no_auth = std::find(methods, methods + header[1], 0x00) != methods + header[1];
    const std::uint8_t choice[2] = {0x05, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xFF)};
    // When no_auth is false, the 0xFF choice is still written first and the connection then ends.
    if (!co_await write_bytes(client, choice, 2, &deadline) || !no_auth) co_return std::nullopt;

    std::uint8_t request[4]; // VER CMD RSV ATYP
    if (!co_await read_exactly(client, request, 4, deadline)) co_return std::nullopt;
    // Only the version byte is checked here. RSV is ignored, and CMD is checked only after the
    // address and port have been read.
    if (request[0] != 0x05) co_return std::nullopt;

    Target target;
    switch (request[3]) {
    case 0x01: {
        std::uint8_t v4[4];
        if (!co_await read_exactly(client, v4, 4, deadline)) co_return std::nullopt;
        target.host = std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." +
                      std::to_string(v4[2]) + "." + std::to_string(v4[3]);
        break;
    }
    case 0x03: {
        std::uint8_t length = 0;
        if (!co_await read_exactly(client, &length, 1, deadline)) co_return std::nullopt;
        std::string name(length, '\0');
        // A zero length skips the read and leaves an empty host, which is_acceptable_target_host
        // judges later.
        if (length > 0 && !co_await read_exactly(client, name.data(), length, deadline))
            co_return std::nullopt;
        target.host = utf8_lossy(name);
        break;
    }
    case 0x04: {
        std::array<std::uint8_t, 16> v6;
        if (!co_await read_exactly(client, v6.data(), 16, deadline)) co_return std::nullopt;
        target.host = ipv6_text(v6);
        break;
    }
    default:
        // The length of an unknown address type is unknown, so the rest of the request cannot be
        // read, and the reply is sent at once.
        co_await send_reply(client, socks5_reply::kAddressTypeNotSupported);
        co_return std::nullopt;
    }
    std::uint8_t port[2];
    if (!co_await read_exactly(client, port, 2, deadline)) co_return std::nullopt;
    // Big-endian: bytes 0x01 0xBB give 443.
    target.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
    // A command other than CONNECT is refused only after the whole request has been consumed.
    if (request[1] != 0x01) {
        co_await send_reply(client, socks5_reply::kCommandNotSupported);
        co_return std::nullopt;
    }
    co_return target;
}

std::uint8_t rep_for(const TargetError& error) {
    using Kind = TargetError::Kind;
    switch (error.kind) {
    case Kind::NoUpstream:
    case Kind::AwaitingUpstream:
    case Kind::UpstreamUnreachable:
        return socks5_reply::kGeneralFailure;
    case Kind::UpstreamRefused:
        // A refusal with status 403 or 407 is reported as not allowed; any other refusal is
        // reported as connection refused.
        return (error.status == 403 || error.status == 407) ? socks5_reply::kNotAllowed
                                                            : socks5_reply::kConnectionRefused;
    case Kind::DirectUnreachable:
        return socks5_reply::kConnectionRefused;
    }
    // Reached only when kind holds a value outside the listed enumerators.
    return socks5_reply::kGeneralFailure;
}

} // namespace

std::array<std::uint8_t, 10> socks5_reply_bytes(std::uint8_t rep) {
    return {0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

std::string ipv6_text(std::span<const std::uint8_t, 16> bytes) {
    asio::ip::address_v6::bytes_type raw;
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    return asio::ip::address_v6(raw).to_string();
}

asio::awaitable<void> serve_socks5(tcp::socket& client, ForwarderShared& shared) {
    std::optional<Target> target;
    {
        // One limit for the whole handshake, counted from its start.
        Deadline deadline(co_await asio::this_coro::executor, client,
                          SteadyClock::now() + shared.limits.handshake);
        // The block ends the Deadline before the tunnel is opened, so connecting and relaying are
        // no longer under the handshake limit.
        target = co_await handshake(client, deadline);
    }
    if (!target) co_return;
    // The host is checked before any connection is attempted; a rejected host gets a general
    // failure.
    if (!is_acceptable_target_host(target->host)) {
        co_await send_reply(client, socks5_reply::kGeneralFailure);
        co_return;
    }
    auto tunnel = co_await connect_via_upstream(shared, std::move(target->host), target->port);
    if (!tunnel) {
        co_await send_reply(client, rep_for(tunnel.error()));
        co_return;
    }
    auto success = socks5_reply_bytes(socks5_reply::kSucceeded);
    std::string reply(success.begin(), success.end());
    // tunnel->leftover is appended to the success reply, so those bytes reach the client in the
    // same write, ahead of anything relay copies.
    reply += tunnel->leftover;
    // write_all_now returns a truthy value on failure, so a reply that cannot be sent ends the
    // connection without relaying.
    if (co_await write_all_now(client, reply)) co_return;
    co_await relay(client, tunnel->stream, shared, tunnel->subscription);
}

} // namespace qm
