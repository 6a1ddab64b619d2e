#include "oauth/loopback_listener.hpp"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "oauth/callback_request.hpp"

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::oauth {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

bool is_loopback(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
    }
    return false;
}

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

// Reads until the request line is whole (a line feed), the buffer is full or the peer stops
// sending; none when the time runs out or the read fails before anything came.
asio::awaitable<std::optional<std::string>>
read_request(tcp::socket& socket, std::chrono::steady_clock::duration limit) {
    // The buffer is fixed at kCallbackReadLimit (8192) bytes; a longer request is cut there and
    // parsed as it stands.
    std::string data(kCallbackReadLimit, '\0');
    std::size_t got = 0;
    // One timer covers the whole read, not each chunk, so a peer that trickles bytes still runs
    // out of time after `limit`.
    asio::steady_timer deadline(socket.get_executor(), limit);
    while (got < data.size()) {
        auto outcome =
            co_await (socket.async_read_some(asio::buffer(data.data() + got, data.size() - got),
                                             asio::as_tuple(asio::use_awaitable)) ||
                      deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1) co_return std::nullopt; // out of time
        auto [ec, n] = std::get<0>(outcome);
        got += n;
        // An end of stream after some bytes ends the read with what came; an end of stream with
        // nothing falls to the next line and gives none.
        if (ec == asio::error::eof && got > 0) break;
        if (ec) co_return std::nullopt;
        // Only the bytes from this read are searched: with got 100 after n 40, the search covers
        // offsets 60 to 99.
        if (std::memchr(data.data() + got - n, '\n', n)) break;
    }
    data.resize(got);
    co_return data;
}

asio::awaitable<void> answer(tcp::socket& socket, std::string_view reply) {
    (void)co_await asio::async_write(socket, asio::buffer(reply),
                                     asio::as_tuple(asio::use_awaitable));
    // A failed write is ignored, and the socket is still shut down and closed.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

} // namespace

Result<LoopbackListener, std::string> LoopbackListener::open(asio::any_io_executor executor) {
    // SOCK_NONBLOCK lets the accept4 below return EAGAIN, not block, when a connection vanishes
    // between the wait and the accept.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return unexpected(system_text(errno));
    auto acceptor = std::make_unique<tcp::acceptor>(executor);
    boost::system::error_code ec;
    acceptor->assign(tcp::v4(), fd, ec);
    // After a failed assign the acceptor does not own fd, so fd is closed here; once assigned, the
    // acceptor closes it.
    if (ec) {
        ::close(fd);
        return unexpected(ec.message());
    }
    // Port 0 lets the system choose the port; local_endpoint then reads it back for the redirect
    // address.
    acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return unexpected(ec.message());
    const auto local = acceptor->local_endpoint(ec);
    if (ec) return unexpected(ec.message());
    return LoopbackListener(std::move(acceptor), local.port());
}

asio::awaitable<void> PendingCallback::answer(bool signed_in) {
    co_await oauth::answer(socket_, callback_page_reply(signed_in));
}

void LoopbackListener::close() {
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
}

asio::awaitable<Result<PendingCallback, ApiError>>
LoopbackListener::next_code(std::chrono::steady_clock::duration read_limit) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // The wait and the accept4 are separate so the descriptor gets SOCK_CLOEXEC atomically and
        // the peer address is at hand for the loopback check.
        auto [wait_error] = co_await acceptor_->async_wait(tcp::acceptor::wait_read,
                                                           asio::as_tuple(asio::use_awaitable));
        // This includes operation_aborted, which comes when close() or a lost race cancels the
        // wait.
        if (wait_error) co_return unexpected(ApiError(ApiErrorKind::Network, wait_error.message()));
        sockaddr_storage peer{};
        socklen_t peer_size = sizeof peer;
        const int fd = ::accept4(acceptor_->native_handle(), reinterpret_cast<sockaddr*>(&peer),
                                 &peer_size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            // These mean the pending connection went away or the call was interrupted, not that
            // the listener broke, so waiting resumes.
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
                continue;
            co_return unexpected(ApiError(ApiErrorKind::Network, system_text(error)));
        }
        if (!is_loopback(peer)) {
            ::close(fd);
            continue;
        }
        tcp::socket socket(executor);
        boost::system::error_code ec;
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        auto request = co_await read_request(socket, read_limit);
        // The socket is local to this iteration, so continuing destroys it and closes the
        // connection with no answer.
        if (!request) continue; // the socket closes as it goes
        auto outcome = read_callback_request(*request);
        if (!outcome) {
            co_await answer(socket, not_found_reply());
            continue;
        }
        // The socket moves into the PendingCallback, so the browser stays connected until answer
        // is called.
        if (outcome->code) co_return PendingCallback(std::move(*outcome->code), std::move(socket));
        co_await answer(socket, callback_page_reply(false));
        // access_denied, the OAuth error for a user who declined, maps to kRefused; any other
        // error, or none, maps to kFailed.
        co_return unexpected(
            ApiError(ApiErrorKind::Http,
                     std::string(outcome->error == "access_denied" ? oauth_messages::kRefused
                                                                   : oauth_messages::kFailed)));
    }
}

} // namespace qm::oauth
