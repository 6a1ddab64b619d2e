#pragma once
// One client connection of a key port, and the accept loop that starts them.
// Internal to the forwarder module.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "forwarder/contexts.hpp"
#include "forwarder/shared.hpp"

namespace qm {

// Counts the connection, peeks at its first byte and hands it to SOCKS5 or HTTP. Expects the
// connection slot to be taken already; gives it back, and its place on its context, when it ends
// (also when destroyed early).
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket client,
                                               std::shared_ptr<ForwarderShared> shared,
                                               forwarder_detail::ConnectionContexts::Lease lease);

// Accepts until the listener is closed, and hands each connection to one of `contexts`, where it
// runs on a strand of its own.
boost::asio::awaitable<void>
accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
            std::shared_ptr<ForwarderShared> shared,
            std::shared_ptr<forwarder_detail::ConnectionContexts> contexts);

} // namespace qm
