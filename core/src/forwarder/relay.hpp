#pragma once
// Copies bytes both ways between a client and its target until both sides are done, either side
// fails, the forwarder stops, or (for tunnels through the upstream) the upstream changes.
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "forwarder/shared.hpp"

namespace qm {

// Copy buffers are taken only while bytes are waiting, so an idle tunnel holds none.
inline constexpr std::size_t kRelayBufferBytes = 64 * 1024;

// Relays copy through user-space buffers instead of splice(2) while this is off: the path taken
// when no pipe can be had, switchable so that tests can cover it.
void set_relay_splice(bool enabled);

boost::asio::awaitable<void> relay(boost::asio::ip::tcp::socket& client,
                                   boost::asio::ip::tcp::socket& target, ForwarderShared& shared,
                                   std::optional<std::uint64_t> subscription);

} // namespace qm
