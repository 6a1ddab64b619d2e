/*
 * Accepts loopback clients of a forwarder port and runs each on a context chosen by
 * ConnectionContexts. accept_loop waits until the listener is readable, then takes up to
 * kAcceptBatch connections with accept4. It closes non-loopback peers and those refused a slot,
 * and spawns handle_connection on a fresh strand of the chosen executor. handle_connection holds
 * the slot and the context lease in a scope guard and peeks one byte to pick SOCKS5 (0x05),
 * nothing (0x04) or HTTP.
 */
#include "forwarder/connection.hpp"

#include <cerrno>
#include <chrono>
#include <exception>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "forwarder/deadline.hpp"
#include "forwarder/http_front.hpp"
#include "forwarder/net.hpp"
#include "forwarder/socks5.hpp"

namespace qm {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace forwarder_detail;

namespace {

// Pause after an accept failure other than would-block, EINTR or ECONNABORTED, so a lasting error
// does not spin the loop.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(50);
constexpr int kAcceptBatch = 64;

bool is_loopback(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

// Gives nullopt when the read reports an error, the deadline's cancellation included, or when the
// client closes before sending; message_peek leaves the byte for the chosen handler to read.
asio::awaitable<std::optional<std::uint8_t>> peek_first_byte(tcp::socket& client,
                                                             SteadyClock::duration limit) {
    // The deadline covers only this peek: its destruction marks it expired, so its timer cannot
    // cancel the socket in later phases.
    Deadline deadline(co_await asio::this_coro::executor, client, SteadyClock::now() + limit);
    std::uint8_t byte = 0;
    std::size_t got = 0;
    auto ec = co_await read_some_now(client, &byte, 1, got, &deadline, tcp::socket::message_peek);
    if (ec || got == 0) co_return std::nullopt;
    co_return byte;
}

} // namespace

asio::awaitable<void> handle_connection(tcp::socket client, std::shared_ptr<ForwarderShared> shared,
                                        ConnectionContexts::Lease lease) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // Guard so the count, the lease and the slot are released on every exit, including a coroutine
    // frame destroyed before it finishes.
    struct Counted {
        ForwarderShared& shared;
        ConnectionContexts::Lease lease;
        Counted(ForwarderShared& s, ConnectionContexts::Lease l)
            : shared(s)
            , lease(std::move(l)) {
            shared.connection_started();
        }
        ~Counted() {
            // The context's place first: once no connection is counted active, none holds one.
            lease = {};
            shared.connection_ended();
            shared.give_back_slot();
        }
    } counted(*shared, std::move(lease));

    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    client.non_blocking(true, ignored);

    auto first = co_await peek_first_byte(client, shared->limits.first_byte);
    // No byte within limits.first_byte, or a closed client: the socket closes when it is
    // destroyed.
    if (!first) co_return;
    switch (*first) {
    case 0x05:
        co_await serve_socks5(client, *shared);
        break;
    case 0x04:
        break; // SOCKS4 is not served
    default:
        co_await serve_http(client, *shared);
        break;
    }
    client.close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener,
                                  std::shared_ptr<ForwarderShared> shared,
                                  std::shared_ptr<ConnectionContexts> contexts) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const int listen_fd = listener->native_handle();
    // Read once, so each accepted descriptor is assigned with the listener's own protocol.
    const auto protocol = listener->local_endpoint().protocol();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto [wait_error] = co_await listener->async_wait(tcp::acceptor::wait_read,
                                                          asio::as_tuple(asio::use_awaitable));
        // stop() may run on another thread between waits, so every wake-up checks the stop counter
        // and whether the listener was closed.
        if (shared->stop.value() != 0 || !listener->is_open()) co_return;
        // A failed wait skips accepting and goes straight to the pause.
        bool failed = static_cast<bool>(wait_error);
        // Accept a batch per wake-up: a burst of clients costs one wait, not one per client.
        for (int i = 0; i < kAcceptBatch && !failed; ++i) {
            sockaddr_storage peer{};
            socklen_t peer_size = sizeof peer;
            int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // The backlog is drained; go back to waiting.
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                // These concern one attempt only, and the next accept4 may succeed; each still
                // counts toward the batch.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                failed = true;
                break;
            }
            // The slot taken by try_take_slot is given back later by handle_connection's guard.
            if (!is_loopback(peer) || !shared->try_take_slot()) {
                ::close(fd);
                continue;
            }
            // The lease counts the connection from here; if assign fails, it is released when it
            // goes out of scope at continue.
            auto [executor, lease] = contexts->choose();
            // A strand per connection keeps its socket operations and its Deadline serialized even
            // when the context runs several threads.
            auto strand = asio::make_strand(executor);
            tcp::socket client(strand);
            boost::system::error_code ec;
            client.assign(protocol, fd, ec);
            if (ec) {
                ::close(fd);
                // handle_connection never took this slot, so it is returned here.
                shared->give_back_slot();
                continue;
            }
            // The completion handler drops any exception, so one connection's failure does not
            // reach the accept loop.
            asio::co_spawn(strand, handle_connection(std::move(client), shared, std::move(lease)),
                           [](std::exception_ptr) {});
        }
        if (failed) {
            pause.expires_after(kAcceptErrorPause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (shared->stop.value() != 0 || !listener->is_open()) co_return;
        }
    }
}

} // namespace qm
