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

boost::asio::awaitable<void> relay(boost::asio::ip::tcp::socket& client,
                                   boost::asio::ip::tcp::socket& target, ForwarderShared& shared,
                                   std::optional<std::uint64_t> subscription);

} // namespace qm
