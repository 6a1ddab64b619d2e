#pragma once
// A key's local proxy port on 127.0.0.1: HTTP CONNECT, absolute-URI HTTP and SOCKS5, chained
// through the key's upstream HTTP proxy, with a direct list and connection statistics.
//
// The owner keeps one ForwarderHandle per running key. Dropping the handle stops the forwarder:
// the port closes and relaying connections end at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "forwarder/host_port.hpp"
#include "forwarder/stats.hpp"
#include "util/result.hpp"

namespace qm {

class ForwarderShared;

// How long a client or a peer may keep a connection waiting in each phase before it ends.
struct ForwarderLimits {
    std::chrono::milliseconds first_byte{30'000};      // from accept to the client's first byte
    std::chrono::milliseconds handshake{30'000};       // the request head, or the SOCKS5 handshake
    std::chrono::milliseconds connect{10'000};         // name lookup and TCP connection to a peer
    std::chrono::milliseconds upstream_answer{30'000}; // the upstream's answer to CONNECT
};

struct ForwarderExecutors {
    boost::asio::any_io_executor io;       // accepts, and runs every connection when
                                           // `connections` is empty
    boost::asio::any_io_executor blocking; // host-name lookups, which may block for seconds
    // Optional: each accepted connection runs on one of these, the one running the fewest.
    // Contexts run by one thread each are the fast choice: on one context shared by several
    // threads Asio hands nearly every completion to another thread, which costs several times the
    // CPU per connection and adds latency.
    std::vector<boost::asio::any_io_executor> connections;
};

class ForwarderHandle {
public:
    ForwarderHandle(boost::asio::ip::tcp::endpoint local_addr,
                    std::shared_ptr<ForwarderShared> shared,
                    std::shared_ptr<boost::asio::ip::tcp::acceptor> listener);
    ForwarderHandle(ForwarderHandle&&) noexcept = default;
    ForwarderHandle& operator=(ForwarderHandle&& other) noexcept;
    ForwarderHandle(const ForwarderHandle&) = delete;
    ForwarderHandle& operator=(const ForwarderHandle&) = delete;
    ~ForwarderHandle();

    const boost::asio::ip::tcp::endpoint& local_addr() const { return local_addr_; }
    std::uint16_t port() const { return local_addr_.port(); }

    // Replacing the upstream with a different one resets the failure count and the last error
    // and ends every connection relaying through the old one. The same value changes nothing.
    void set_upstream(std::optional<HostPort> upstream);
    std::optional<HostPort> upstream() const;
    // No upstream until set_upstream gives one, while the owner asks for the address: a refusal
    // then says the address is being asked for, rather than sending the person to act.
    void await_upstream();

    // Replaces the direct list as a whole (entries lower case already); routes decided later use
    // it.
    void set_bypass(std::vector<std::string> list);
    std::vector<std::string> bypass() const;

    ForwarderStats stats() const;

private:
    void stop();

    boost::asio::ip::tcp::endpoint local_addr_;
    std::shared_ptr<ForwarderShared> shared_;
    // The port's one listening socket, never shared with another (no SO_REUSEPORT): whatever
    // connects to the port reaches this forwarder.
    std::shared_ptr<boost::asio::ip::tcp::acceptor> listener_;
};

// Binds 127.0.0.1 on the first free port of first..max(first, last) and starts a forwarder on it;
// first == 0 lets the system pick. Fails with the error of the last port tried.
Result<ForwarderHandle, std::error_code> bind_forwarder(const ForwarderExecutors& executors,
                                                        std::uint16_t first, std::uint16_t last,
                                                        const ForwarderLimits& limits = {});

// Turns a bound, listening acceptor into a running forwarder.
ForwarderHandle start_forwarder(boost::asio::ip::tcp::acceptor listener,
                                const ForwarderExecutors& executors,
                                const ForwarderLimits& limits = {});

} // namespace qm
