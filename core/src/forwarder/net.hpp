#pragma once
// Socket helpers of the forwarder: outgoing connections with a time limit, HTTP head reading,
// and the texts that describe connection failures. Internal to the forwarder module.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "forwarder/deadline.hpp"
#include "util/result.hpp"

namespace qm::forwarder_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxHeadBytes = 65536;

// Failures of our own, beside the operating system's.
enum class NetError {
    head_too_large = 1, // "invalid data"
    no_addresses,       // the name resolved to nothing: "invalid input parameter"
    lookup_failed,      // the resolver failed: "uncategorized error"
};
const std::error_category& net_error_category();
std::error_code make_error(NetError e);

// The category text that follows "upstream connect: ".
std::string describe_connect_error(std::error_code ec);

// Resolves (a literal address needs no lookup; a name is looked up on `blocking`) and connects,
// all within `limit`. The socket is close-on-exec, with TCP_NODELAY and keepalive.
boost::asio::awaitable<Result<tcp::socket, std::error_code>>
connect_tcp(boost::asio::any_io_executor blocking, std::string host, std::uint16_t port,
            SteadyClock::duration limit);

struct Head {
    std::string head;     // up to and including the empty line
    std::string leftover; // bytes read after it
};

// Reads until "\r\n\r\n"; fails on end of stream, a read error, or more than 65536 bytes
// without the end. No time limit of its own: see read_head_within.
boost::asio::awaitable<Result<Head, std::error_code>> read_head(tcp::socket& stream,
                                                                Deadline* deadline = nullptr);
boost::asio::awaitable<Result<Head, std::error_code>> read_head_within(tcp::socket& stream,
                                                                       SteadyClock::duration limit);

// Socket operations that try the system call first and wait for readiness only when it would
// block: bytes that are already there cost no trip through the scheduler. The socket must be in
// non-blocking mode. A Deadline cancels the waits.
boost::asio::awaitable<std::error_code> read_some_now(tcp::socket& socket, void* data,
                                                      std::size_t size, std::size_t& got,
                                                      Deadline* deadline = nullptr,
                                                      tcp::socket::message_flags flags = 0);
boost::asio::awaitable<std::error_code>
read_exactly_now(tcp::socket& socket, void* data, std::size_t size, Deadline* deadline = nullptr);
boost::asio::awaitable<std::error_code> write_all_now(tcp::socket& socket, std::string_view data,
                                                      Deadline* deadline = nullptr);

// Close-on-exec TCP socket for `protocol`, opened on `socket`.
std::error_code open_cloexec(tcp::socket& socket, const tcp& protocol);

} // namespace qm::forwarder_detail
