/*
 * Opens outgoing TCP connections under one overall time limit, reads an HTTP head, and performs
 * reads and writes that wait for readiness only when a system call would block. connect_tcp takes
 * a literal address as it is, or resolves a name through lookup, which runs getaddrinfo on the
 * blocking executor and races it against a timer. It then tries each endpoint in turn with a
 * non-blocking connect. read_head and the *_now helpers share an optional Deadline pointer, armed
 * through before_wait before each wait; a null pointer means no limit. The module's own failures
 * use a separate error category, and describe_connect_error turns codes into short texts.
 */
#include "forwarder/net.hpp"

#include "forwarder/deadline.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::forwarder_detail {

using asio::as_tuple;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The category behind NetError codes; a value outside the enum reads as "unknown".
class NetErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "forwarder"; }
    std::string message(int value) const override {
        switch (static_cast<NetError>(value)) {
        case NetError::head_too_large:
            return "head too large";
        case NetError::no_addresses:
            return "could not resolve to any address";
        case NetError::lookup_failed:
            return "name lookup failed";
        }
        return "unknown";
    }
};

// Option failures are ignored, because a socket without them still works.
void set_stream_options(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // An upstream that vanishes without a reset must not hold a connection slot for ever.
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    int fd = socket.native_handle();
    // With these values a silent peer is found dead after 60 s idle plus six probes 10 s apart,
    // about 120 s in all.
    int idle = 60, interval = 10, count = 6;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

using Endpoints = std::vector<tcp::endpoint>;

// The Boost end-of-file code, converted so that read_head can compare it with the results of
// read_some_now.
std::error_code end_of_stream() {
    return boost::system::error_code(asio::error::eof);
}

// Starts the deadline's timer before a wait; an error when the limit has already passed (its
// cancel could not reach a wait that had not begun).
std::error_code before_wait(Deadline* deadline) {
    if (!deadline) return {};
    if (deadline->expired()) return std::make_error_code(std::errc::timed_out);
    deadline->before_wait();
    return {};
}

Result<Endpoints, std::error_code> lookup_blocking(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_ADDRCONFIG asks only for address families that this host has configured.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    auto service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // A failed lookup (unknown name included) is not the same as a name without addresses.
    if (rc != 0) return unexpected(make_error(NetError::lookup_failed));
    Endpoints out;
    for (auto* ai = list; ai; ai = ai->ai_next) {
        // Only IPv4 and IPv6 results are kept, so the list may come out empty; connect_tcp reports
        // that case as no_addresses.
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        out.push_back(ep);
    }
    ::freeaddrinfo(list);
    return out;
}

// Runs the lookup on the blocking pool so that one slow lookup never delays another, and stops
// waiting at the deadline (the lookup itself cannot be interrupted; its answer is then dropped).
awaitable<Result<Endpoints, std::error_code>> lookup(asio::any_io_executor blocking,
                                                     std::string host, std::uint16_t port,
                                                     SteadyClock::time_point deadline) {
    // Shared by the coroutine and the two posted tasks, so the timer and the result live as long
    // as the last of them.
    struct Pending {
        explicit Pending(asio::any_io_executor ex)
            : timer(std::move(ex)) {}
        asio::steady_timer timer;
        std::optional<Result<Endpoints, std::error_code>> result;
    };
    auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
    // The timer doubles as the wait for the answer: it expires at the deadline unless the answer
    // cancels it first.
    pending->timer.expires_at(deadline);
    asio::post(blocking, [pending, host = std::move(host), port] {
        auto result = lookup_blocking(host, port);
        // The result is stored on the coroutine's executor, not on the blocking pool, and the
        // cancel then wakes the wait early.
        asio::post(pending->timer.get_executor(), [pending, result = std::move(result)]() mutable {
            pending->result = std::move(result);
            pending->timer.cancel();
        });
    });
    co_await pending->timer.async_wait(as_tuple(use_awaitable));
    // An empty result means the timer expired first; a later answer is stored into the
    // still-shared Pending and never read.
    if (!pending->result) co_return unexpected(std::make_error_code(std::errc::timed_out));
    co_return std::move(*pending->result);
}

} // namespace

const std::error_category& net_error_category() {
    // Built once on first use and returned by reference, so categories compare equal by address.
    static const NetErrorCategory category;
    return category;
}

std::error_code make_error(NetError e) {
    return {static_cast<int>(e), net_error_category()};
}

std::string describe_connect_error(std::error_code ec) {
    // The module's own codes map to fixed texts, as shown; system and generic errno values get
    // names; all other codes read "uncategorized error".
    if (ec.category() == net_error_category()) {
        switch (static_cast<NetError>(ec.value())) {
        case NetError::no_addresses:
            return "invalid input parameter";
        case NetError::head_too_large:
            return "invalid data";
        case NetError::lookup_failed:
            return "uncategorized error";
        }
    }
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        switch (ec.value()) {
        case ECONNREFUSED:
            return "connection refused";
        case ECONNRESET:
            return "connection reset";
        case ECONNABORTED:
            return "connection aborted";
        case EHOSTUNREACH:
            return "host unreachable";
        case ENETUNREACH:
            return "network unreachable";
        case ENETDOWN:
            return "network down";
        case EADDRNOTAVAIL:
            return "address not available";
        case EADDRINUSE:
            return "address in use";
        case EACCES:
        case EPERM:
            return "permission denied";
        case ETIMEDOUT:
            return "timed out";
        default:
            break;
        }
    }
    return "uncategorized error";
}

std::error_code open_cloexec(tcp::socket& socket, const tcp& protocol) {
    // SOCK_CLOEXEC is set when the descriptor is created, so no separate call is needed before
    // exec.
    int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return {errno, std::system_category()};
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    return {};
}

awaitable<Result<tcp::socket, std::error_code>> connect_tcp(asio::any_io_executor blocking,
                                                            std::string host, std::uint16_t port,
                                                            SteadyClock::duration time_limit) {
    // One limit covers the lookup and every connection attempt together.
    const auto limit = SteadyClock::now() + time_limit;
    auto executor = co_await asio::this_coro::executor;

    // Both the address parser and the resolver read a C string: a NUL would make them use only
    // the text before it, which is not the host that was routed.
    if (host.find('\0') != std::string::npos)
        co_return unexpected(make_error(NetError::lookup_failed));

    Endpoints endpoints;
    boost::system::error_code parse_error;
    // A literal address skips the lookup; anything that fails to parse as one is treated as a
    // name.
    auto address = asio::ip::make_address(host, parse_error);
    if (!parse_error) {
        endpoints.emplace_back(address, port);
    } else {
        auto found = co_await lookup(blocking, std::move(host), port, limit);
        if (!found) co_return unexpected(found.error());
        endpoints = std::move(*found);
        if (endpoints.empty()) co_return unexpected(make_error(NetError::no_addresses));
    }

    std::error_code last;
    // Endpoints are tried in the resolver's order. The first success is returned, and otherwise
    // the last error is.
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(executor);
        if (auto ec = open_cloexec(socket, endpoint.protocol())) {
            last = ec;
            continue;
        }
        boost::system::error_code ignored;
        // The socket must be non-blocking so that connect returns at once and the *_now helpers
        // work on it later.
        socket.non_blocking(true, ignored);
        std::error_code ec;
        // On loopback the connection is often made at once; wait only when it is in progress.
        if (::connect(socket.native_handle(), endpoint.data(),
                      static_cast<socklen_t>(endpoint.size())) != 0) {
            if (errno != EINPROGRESS) {
                ec = std::error_code(errno, std::system_category());
            } else {
                // The handshake has often finished by the time connect returns: a look without
                // waiting saves the trip through the reactor.
                pollfd look{socket.native_handle(), POLLOUT, 0};
                boost::system::error_code wait_error;
                // poll also returns 1 when an error is pending, which SO_ERROR below then reports.
                if (::poll(&look, 1, 0) != 1) {
                    Deadline deadline(executor, socket, limit);
                    deadline.before_wait();
                    std::tie(wait_error) = co_await socket.async_wait(tcp::socket::wait_write,
                                                                      as_tuple(use_awaitable));
                    // A timeout on any endpoint ends the whole attempt; the remaining endpoints
                    // are not tried.
                    if (deadline.expired())
                        co_return unexpected(std::make_error_code(std::errc::timed_out));
                }
                if (wait_error) {
                    ec = wait_error;
                } else {
                    // Writability only means the handshake ended; SO_ERROR tells whether it
                    // succeeded, for example with ECONNREFUSED.
                    int so_error = 0;
                    socklen_t length = sizeof so_error;
                    ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &length);
                    if (so_error != 0) ec = std::error_code(so_error, std::system_category());
                }
            }
        }
        if (!ec) {
            // Stream options are set only on the socket that is returned.
            set_stream_options(socket);
            co_return std::move(socket);
        }
        last = ec;
    }
    co_return unexpected(last);
}

awaitable<std::error_code> read_some_now(tcp::socket& socket, void* data, std::size_t size,
                                         std::size_t& got, Deadline* deadline,
                                         tcp::socket::message_flags flags) {
    for (;;) {
        boost::system::error_code ec;
        // The receive is tried first, and the wait happens only when no data is there yet.
        got = socket.receive(asio::buffer(data, size), flags, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            if (auto late = before_wait(deadline)) co_return late;
            auto [wait_error] =
                co_await socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
            if (wait_error) co_return wait_error;
            continue;
        }
        // A zero-byte read into a non-empty buffer means the peer closed. A zero-size request
        // returns no error.
        if (!ec && got == 0 && size > 0) co_return end_of_stream();
        co_return ec;
    }
}

awaitable<std::error_code> read_exactly_now(tcp::socket& socket, void* data, std::size_t size,
                                            Deadline* deadline) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        std::size_t got = 0;
        // Each short read advances the pointer; an end of stream in the middle is returned as that
        // error.
        if (auto ec = co_await read_some_now(socket, bytes, size, got, deadline)) co_return ec;
        bytes += got;
        size -= got;
    }
    co_return std::error_code{};
}

awaitable<std::error_code> write_all_now(tcp::socket& socket, std::string_view data,
                                         Deadline* deadline) {
    while (!data.empty()) {
        boost::system::error_code ec;
        // A partial write removes only the bytes sent, and the loop continues with the rest.
        std::size_t written = socket.write_some(asio::buffer(data), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            if (auto late = before_wait(deadline)) co_return late;
            auto [wait_error] =
                co_await socket.async_wait(tcp::socket::wait_write, as_tuple(use_awaitable));
            if (wait_error) co_return wait_error;
            continue;
        }
        if (ec) co_return ec;
        data.remove_prefix(written);
    }
    co_return std::error_code{};
}

awaitable<Result<Head, std::error_code>> read_head(tcp::socket& stream, Deadline* deadline) {
    // Cancellation then comes back as an error code from the waits instead of as an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    std::string buffer;
    for (;;) {
        const auto before = buffer.size();
        // The buffer grows by 4096 bytes per read and is cut back to the bytes actually received.
        buffer.resize(before + 4096);
        std::size_t n = 0;
        auto ec = co_await read_some_now(stream, buffer.data() + before, 4096, n, deadline);
        buffer.resize(before + n);
        if (n > 0) {
            // Only the new bytes and the three before them can complete the terminator.
            auto from = before >= 3 ? before - 3 : 0;
            auto end = buffer.find("\r\n\r\n", from);
            if (end != std::string::npos) {
                // Copies of exact size: the read buffer's spare capacity would otherwise stay
                // with the connection for as long as it relays.
                Head out;
                out.leftover = buffer.substr(end + 4);
                out.head = buffer.substr(0, end + 4);
                co_return out;
            }
            // The check happens only after a read, so the buffer can pass 65536 by up to 4095
            // bytes. For example, the 17th full read makes 69632 bytes and fails.
            if (buffer.size() > kMaxHeadBytes)
                co_return unexpected(make_error(NetError::head_too_large));
        }
        // A peer that closes before the blank line is reported as connection_aborted.
        if (ec == end_of_stream())
            co_return unexpected(std::make_error_code(std::errc::connection_aborted));
        if (ec) co_return unexpected(ec);
    }
}

awaitable<Result<Head, std::error_code>> read_head_within(tcp::socket& stream,
                                                          SteadyClock::duration limit) {
    Deadline deadline(co_await asio::this_coro::executor, stream, SteadyClock::now() + limit);
    auto head = co_await read_head(stream, &deadline);
    // An expired deadline is reported as timed_out whatever read_head returned, even a complete
    // head.
    if (deadline.expired()) co_return unexpected(std::make_error_code(std::errc::timed_out));
    co_return head;
}

} // namespace qm::forwarder_detail
