#include "localapi/server.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include "api/completion.hpp"
#include "localapi/localapi_log.hpp"

#include "localapi/docs_assets.hpp"
#include "localapi/service.hpp"
#include "util/ascii.hpp"

namespace qm::localapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

struct Connection {
    explicit Connection(asio::strand<asio::any_io_executor> strand)
        : stream(std::move(strand)) {}
    beast::tcp_stream stream;
    bool idle = true; // waiting for the first byte of a request; touched on the strand only
    asio::cancellation_signal cancel; // ends a request in progress, on abort
};

} // namespace

class ServerCore : public std::enable_shared_from_this<ServerCore> {
public:
    // A coroutine's wait for the end, woken once by whichever comes first, the end or the wait's
    // limit; the later one finds nothing to do. Waking posts to the coroutine's own executor, so
    // no timer is ever touched from another thread.
    struct EndWait {
        std::mutex mutex;
        std::move_only_function<void()> resume;
        void wake() {
            std::move_only_function<void()> taken;
            {
                std::lock_guard lock(mutex);
                taken.swap(resume);
            }
            if (taken) taken();
        }
    };

    ServerCore(asio::any_io_executor executor, ServerState state, ServerLimits limits)
        : executor(std::move(executor))
        , state(std::move(state))
        , limits(limits) {}

    asio::any_io_executor executor;
    ServerState state;
    ServerLimits limits;
    std::shared_ptr<tcp::acceptor> acceptor;

    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void task_started() {
        std::lock_guard lock(mutex_);
        ++live_;
    }

    void task_ended() {
        std::vector<std::shared_ptr<EndWait>> waiters;
        {
            std::lock_guard lock(mutex_);
            if (--live_ > 0) return;
            ended_ = true;
            waiters.swap(waiters_);
        }
        ended_cv_.notify_all();
        for (auto& wait : waiters)
            wait->wake();
    }

    // False once stopping: the connection is then closed unserved.
    bool add_connection(const std::shared_ptr<Connection>& connection) {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        connections_.emplace(connection.get(), connection);
        ++live_;
        return true;
    }

    void remove_connection(Connection* connection) {
        {
            std::lock_guard lock(mutex_);
            connections_.erase(connection);
        }
        task_ended();
    }

    void stop(bool abort) {
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ && !abort) return;
            stopping_ = true;
            for (auto& [_, weak] : connections_)
                if (auto c = weak.lock()) open.push_back(std::move(c));
        }
        // The port is free as soon as this returns; the descriptor itself is closed on the
        // acceptor's strand, which also ends the accept loop.
        if (acceptor) {
            ::shutdown(acceptor->native_handle(), SHUT_RDWR);
            asio::post(acceptor->get_executor(), [a = acceptor] {
                boost::system::error_code ignored;
                a->close(ignored);
            });
        }
        for (auto& c : open) {
            asio::post(c->stream.get_executor(), [c, abort] {
                if (abort || c->idle) {
                    boost::system::error_code ignored;
                    c->stream.socket().close(ignored);
                }
                if (abort) c->cancel.emit(asio::cancellation_type::terminal);
            });
        }
    }

    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    bool wait_ended_for(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return ended_cv_.wait_for(lock, limit, [&] { return ended_; });
    }

    // False when already ended: nothing to wait for.
    bool add_waiter(std::shared_ptr<EndWait> wait) const {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        waiters_.push_back(std::move(wait));
        return true;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_cv_;
    mutable std::vector<std::shared_ptr<EndWait>> waiters_;
    bool stopping_ = false;
    bool ended_ = false;
    std::size_t live_ = 0;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
};

namespace {

// The body of one request, read only when a handler asks for it.
class ConnectionBody final : public BodySource {
public:
    ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                   http::request_parser<http::string_body>& parser, const ServerLimits& limits)
        : stream_(stream)
        , buffer_(buffer)
        , parser_(parser)
        , limits_(limits) {}

    // True when the connection holds no unread part of this request.
    bool settled() const { return parser_.is_done(); }

    asio::awaitable<Result<std::string, BodyReadError>> read_all(std::size_t limit) override {
        if (parser_.is_done()) co_return std::move(parser_.get().body());
        if (auto declared = parser_.content_length(); declared && *declared > limit)
            co_return unexpected(BodyReadError::too_large);
        // Only now, when the body is wanted, is the client told to send it.
        auto expect = parser_.get().find(http::field::expect);
        if (expect != parser_.get().end() && parser_.get().version() >= 11 &&
            equals_ignoring_ascii_case(trim_ascii(expect->value()), "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(limits_.body);
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_tuple);
            if (ec) co_return unexpected(BodyReadError::unreadable);
        }
        parser_.body_limit(limit);
        // A stalled body is answered, so its deadline cancels the read instead of closing the
        // socket as the stream's own deadline would.
        stream_.expires_never();
        auto active = std::make_shared<bool>(true);
        asio::steady_timer deadline(stream_.get_executor(), limits_.body);
        deadline.async_wait([active, &stream = stream_](const boost::system::error_code& ec) {
            if (!ec && *active) {
                boost::system::error_code ignored;
                stream.socket().cancel(ignored);
            }
        });
        auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, use_tuple);
        *active = false;
        deadline.cancel();
        if (ec == http::error::body_limit) co_return unexpected(BodyReadError::too_large);
        if (ec) co_return unexpected(BodyReadError::unreadable);
        co_return std::move(parser_.get().body());
    }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::string_body>& parser_;
    const ServerLimits& limits_;
};

bool is_parse_error(const boost::system::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::need_more && ec != http::error::need_buffer;
}

// Reads away what the client still sends, a capped amount for a short while, so that closing
// does not reset the connection before the client has read our answer.
asio::awaitable<void> drain_and_close(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      const ServerLimits& limits) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::size_t total = buffer.size();
    buffer.consume(buffer.size());
    stream.expires_after(limits.drain);
    char scratch[8192];
    while (total < limits.drain_bytes) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec) break;
        total += n;
    }
    stream.socket().close(ignored);
}

asio::awaitable<void> serve_connection(std::shared_ptr<ServerCore> core,
                                       std::shared_ptr<Connection> connection) {
    // An abort cancels whatever the request awaits; it then ends as a failed operation.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& stream = connection->stream;
    const auto& limits = core->limits;
    beast::flat_buffer buffer;
    bool drain = false;
    for (;;) {
        if (buffer.size() == 0) {
            connection->idle = true;
            if (core->stopping()) break;
            stream.expires_after(limits.idle);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
            if (ec) break;
            buffer.commit(n);
        }
        connection->idle = false;

        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.head_bytes));
        // No limit while reading the head: the handler that reads the body judges its size, after
        // the guard has run.
        parser.body_limit(boost::none);
        stream.expires_after(limits.head);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (ec) {
            if (is_parse_error(ec)) {
                Response res = bad_request_response(ec == http::error::header_limit);
                res.keep_alive(false);
                stream.expires_after(limits.body);
                co_await http::async_write(stream, res, use_tuple);
                drain = true;
            }
            break;
        }

        ConnectionBody body(stream, buffer, parser, limits);
        const bool wants_keep_alive = parser.keep_alive();
        Response res = co_await serve_request(core->state, parser.get().base(), body);
        // An unread body must never be parsed as the next request.
        const bool unread_body = !body.settled();
        const bool keep = wants_keep_alive && !unread_body && !core->stopping();
        res.keep_alive(keep);
        stream.expires_after(limits.body);
        auto [write_error, written] = co_await http::async_write(stream, res, use_tuple);
        if (write_error) break;
        if (!keep) {
            drain = unread_body;
            break;
        }
    }
    if (drain) {
        co_await drain_and_close(stream, buffer, limits);
    } else {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
    }
}

bool passing_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

asio::awaitable<void> serve_task(std::shared_ptr<ServerCore> core) {
    auto& acceptor = *core->acceptor;
    const int listen_fd = acceptor.native_handle();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (core->stopping() || !acceptor.is_open()) break;
        if (wait_error) {
            localapi_log().warn("local api server stopped: {}", wait_error.message());
            break;
        }
        bool shortage = false;
        bool fatal = false;
        for (int i = 0; i < 16; ++i) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                if (passing_shortage(error)) {
                    shortage = true;
                    break;
                }
                if (error == EBADF || error == EINVAL || error == ENOTSOCK) {
                    if (!core->stopping())
                        localapi_log().warn("local api server stopped: {}", std::system_category().message(error));
                    fatal = true;
                    break;
                }
                continue; // the pending connection's own failure (aborted, network errors)
            }
            auto connection = std::make_shared<Connection>(asio::make_strand(core->executor));
            boost::system::error_code ec;
            connection->stream.socket().assign(tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                continue;
            }
            connection->stream.socket().set_option(tcp::no_delay(true), ec);
            if (!core->add_connection(connection)) break; // stopping: closed with `connection`
            auto strand = connection->stream.get_executor();
            asio::co_spawn(strand, serve_connection(core, connection),
                           asio::bind_cancellation_slot(connection->cancel.slot(),
                           [core, raw = connection.get()](std::exception_ptr failure) {
                               if (failure) {
                                   try {
                                       std::rethrow_exception(failure);
                                   } catch (const std::exception& e) {
                                       localapi_log().error("local api connection failed: {}", e.what());
                                   } catch (...) {
                                       localapi_log().error("local api connection failed");
                                   }
                               }
                               core->remove_connection(raw);
                           }));
        }
        if (fatal) break;
        if (shortage) {
            // Too many descriptors for a moment (a burst of proxy connections): try again soon
            // rather than end the API while it is reported running.
            pause.expires_after(core->limits.accept_retry);
            co_await pause.async_wait(use_tuple);
        }
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

// The listening socket of the server: IPv4 loopback only, close-on-exec, non-blocking, with
// SO_REUSEADDR (a port in TIME_WAIT binds, one with a listener does not).
Result<int, std::error_code> open_loopback_listener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return unexpected(std::error_code(errno, std::system_category()));
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const std::error_code ec(errno, std::system_category());
        ::close(fd);
        return unexpected(ec);
    }
    return fd;
}

Result<tcp::acceptor, std::error_code> bind_loopback(const asio::any_io_executor& executor,
                                                     std::uint16_t port) {
    auto fd = open_loopback_listener(port);
    if (!fd) return unexpected(fd.error());
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(tcp::v4(), *fd, ec);
    if (ec) {
        ::close(*fd);
        return unexpected(std::error_code(ec));
    }
    return acceptor;
}

} // namespace

bool can_listen_on(std::uint16_t port) {
    auto fd = open_loopback_listener(port);
    if (!fd) return false;
    ::close(*fd);
    return true;
}

ServerHandle::ServerHandle(std::shared_ptr<ServerCore> core)
    : core_(std::move(core)) {}

ServerHandle& ServerHandle::operator=(ServerHandle&& other) noexcept {
    if (this != &other) {
        stop();
        core_ = std::move(other.core_);
    }
    return *this;
}

ServerHandle::~ServerHandle() {
    stop();
}

std::uint16_t ServerHandle::port() const {
    return core_ ? core_->state.port : 0;
}

void ServerHandle::stop() {
    if (core_) core_->stop(false);
}

void ServerHandle::abort() {
    if (core_) core_->stop(true);
}

bool ServerHandle::ended() const {
    return !core_ || core_->ended();
}

bool ServerHandle::wait_ended_for(std::chrono::milliseconds limit) const {
    return !core_ || core_->wait_ended_for(limit);
}

asio::awaitable<bool> ServerHandle::async_wait_ended(std::chrono::milliseconds limit) const {
    if (!core_) co_return true;
    auto core = core_;
    auto wait = std::make_shared<ServerCore::EndWait>();
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
    // The wake-up is armed before the waiter is registered, so an end that comes at any moment
    // after registering finds it; the timer is only ever touched by this coroutine.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            {
                std::lock_guard lock(wait->mutex);
                wait->resume = detail::posting_completion<>(std::move(handler));
            }
            if (!core->add_waiter(wait)) {
                wait->wake();
                return;
            }
            timer->async_wait([wait, timer](boost::system::error_code) { wait->wake(); });
        },
        asio::use_awaitable);
    timer->cancel();
    co_return core->ended();
}

Result<ServerHandle, std::error_code> start_server(asio::any_io_executor executor,
                                                   std::shared_ptr<LocalApiBackend> backend,
                                                   std::shared_ptr<TokenCache> token,
                                                   std::uint16_t port, ServerLimits limits) {
    auto strand = asio::make_strand(executor);
    auto bound = bind_loopback(strand, port);
    if (!bound) return unexpected(bound.error());
    boost::system::error_code ec;
    const auto local = bound->local_endpoint(ec);
    if (ec) return unexpected(std::error_code(ec));

    ServerState state{std::move(backend), std::move(token), embedded_docs_assets(), local.port()};
    auto core = std::make_shared<ServerCore>(executor, std::move(state), limits);
    core->acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));
    core->task_started();
    asio::co_spawn(strand, serve_task(core), [core](std::exception_ptr failure) {
        if (failure) localapi_log().warn("local api server stopped: accept loop failed");
        core->task_ended();
    });
    localapi_log().info("local api listening on 127.0.0.1:{}", local.port());
    return ServerHandle(std::move(core));
}

} // namespace qm::localapi
