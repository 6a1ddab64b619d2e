#pragma once
// Ports held by "another program" in tests, and blocks of ports free for a test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qm::test {

class HeldPort {
public:
    explicit HeldPort(std::uint16_t port)
        : acceptor_(io_) {
        namespace ip = boost::asio::ip;
        acceptor_.open(ip::tcp::v4());
        acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind({ip::make_address_v4("127.0.0.1"), port});
        acceptor_.listen();
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

// Whether the port can be bound again: a closed forwarder gives its port back soon after.
inline bool port_is_free(std::uint16_t port) {
    try {
        HeldPort probe(port);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A block of free ports for one test, away from the defaults other tests use and below the
// ephemeral range, where client sockets of busy neighbours leave ports in TIME-WAIT. Each test
// process starts its search elsewhere, so that two binaries run at once rarely meet.
inline std::uint16_t free_block(std::uint16_t size, unsigned from = 0) {
    if (from == 0) from = 24000 + static_cast<unsigned>(::getpid() % 14) * 500;
    for (unsigned start = from; start + size < 32000; start += 500) {
        bool all_free = true;
        for (unsigned p = start; p < start + size && all_free; ++p)
            all_free = port_is_free(static_cast<std::uint16_t>(p));
        if (all_free) return static_cast<std::uint16_t>(start);
    }
    ADD_FAILURE() << "no free block of ports";
    return 0;
}

} // namespace qm::test
