/*
 * Runs the scripted proxy that the header describes. The constructor binds the acceptor and,
 * unless refusing, calls listen(), which starts the accept loop on the first context. It then runs
 * each context on its own thread. Each accepted socket is given to a context in turn and served
 * there: its request head is read and recorded, answered as the options say, and for a 2xx CONNECT
 * relayed in both directions through pipe(). Recorded heads are shared under the mutex and the
 * tunnel count is atomic. The destructor stops every context and joins its thread.
 */
#include "peers/connect_proxy.hpp"

#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qm::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Completion tokens that return the error code in a tuple instead of throwing, so each coroutine
// checks `ec` itself.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct ConnectProxy::Impl : std::enable_shared_from_this<Impl> {
    // One single-threaded context per thread, connections dealt out in turn: a connection's
    // handlers never change threads, which keeps this proxy out of the way in benchmarks.
    explicit Impl(Options o)
        : options(std::move(o))
        , contexts(std::max(1, options.threads))
        , acceptor(contexts[0]) {}

    Options options;
    std::vector<asio::io_context> contexts;
    // Advanced by accept_loop for each accept; with 3 contexts, connections go to contexts 0, 1,
    // 2, 0, and so on.
    std::size_t next_context = 0;
    tcp::acceptor acceptor;
    std::vector<std::thread> threads;
    mutable std::mutex mutex;
    std::vector<std::string> heads;
    std::atomic<std::size_t> open_tunnels{0};

    // Moves bytes with splice(2) through a pipe: no copies, so that this proxy is never what
    // limits a benchmark. End of stream is passed on as a half-close.
    asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) co_return;
        ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        from.non_blocking(true);
        to.non_blocking(true);
        bool open = true;
        while (open) {
            // An EAGAIN result means the source has no data yet. A result of 0 is the peer's end
            // of stream, and it ends the loop just as any other error does.
            auto n = ::splice(from.native_handle(), nullptr, fds[1], nullptr, 1 << 20,
                              SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n < 0 && errno == EAGAIN) {
                auto [ec] = co_await from.async_wait(tcp::socket::wait_read, tuple_awaitable);
                if (ec) break;
                continue;
            }
            if (n <= 0) break;
            // Drains exactly the n bytes just moved into the pipe; with n = 3000 and w = 1000 it
            // loops on for the last 2000.
            while (n > 0) {
                auto w = ::splice(fds[0], nullptr, to.native_handle(), nullptr,
                                  static_cast<std::size_t>(n), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (w < 0 && errno == EAGAIN) {
                    auto [ec] = co_await to.async_wait(tcp::socket::wait_write, tuple_awaitable);
                    // A failed wait on the destination ends the outer loop too, not just this
                    // drain.
                    if (ec) open = false;
                    if (ec) break;
                    continue;
                }
                if (w <= 0) {
                    open = false;
                    break;
                }
                n -= w;
            }
        }
        ::close(fds[0]);
        ::close(fds[1]);
        boost::system::error_code ignored;
        // Passes the end of stream on as a half-close. Errors are ignored because the peer may
        // already be gone.
        to.shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> serve(tcp::socket client) {
        std::string buffer;
        std::size_t end = std::string::npos;
        // Reads until the blank line that ends the head. An error stops the connection only if the
        // head is still incomplete.
        while (end == std::string::npos) {
            char chunk[4096];
            auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), tuple_awaitable);
            buffer.append(chunk, n);
            end = buffer.find("\r\n\r\n");
            if (ec && end == std::string::npos) co_return;
        }
        // end + 4 keeps the final CRLF CRLF in the head. Whatever the client sent after it is kept
        // as leftover for the target.
        std::string head = buffer.substr(0, end + 4);
        std::string leftover = buffer.substr(end + 4);
        {
            std::lock_guard lock(mutex);
            heads.push_back(head);
        }
        if (options.silent) {
            char byte;
            // Waits for one byte or for the close, and never answers.
            co_await client.async_read_some(asio::buffer(&byte, 1), tuple_awaitable);
            co_return;
        }
        if (!head.starts_with("CONNECT ")) {
            std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nupstream";
            co_await asio::async_write(client, asio::buffer(reply), tuple_awaitable);
            co_return;
        }
        // Index 9 is the first digit of the status after "HTTP/1.1 ". For "HTTP/1.1 407 ..." it is
        // '4', so the answer is sent and the connection closed without connecting.
        auto status_ok = options.answer.size() > 9 && options.answer[9] == '2';
        if (!status_ok) {
            std::string reply = options.answer + options.after_answer;
            co_await asio::async_write(client, asio::buffer(reply), tuple_awaitable);
            co_return;
        }
        // "CONNECT [::1]:443 HTTP/1.1" gives "[::1]:443". rfind takes the last colon, so the port
        // is 443 and the host, without its brackets, is "::1".
        auto authority = head.substr(8, head.find(' ', 8) - 8);
        auto colon = authority.rfind(':');
        auto host = authority.substr(0, colon);
        if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
        auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
        tcp::socket target(client.get_executor());
        boost::system::error_code ec;
        // Only a literal address works, because make_address does no name lookup; a host name is
        // answered 502.
        auto address = asio::ip::make_address(host, ec);
        if (!ec) std::tie(ec) = co_await target.async_connect({address, port}, tuple_awaitable);
        if (ec) {
            std::string reply = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
            co_await asio::async_write(client, asio::buffer(reply), tuple_awaitable);
            co_return;
        }
        target.set_option(tcp::no_delay(true));
        std::string reply = options.answer + options.after_answer;
        co_await asio::async_write(client, asio::buffer(reply), tuple_awaitable);
        if (!leftover.empty())
            co_await asio::async_write(target, asio::buffer(leftover), tuple_awaitable);
        // Counts tunnels whose relay is running. The && awaits both directions, so the count drops
        // only when both have finished.
        ++open_tunnels;
        co_await (pipe(client, target) && pipe(target, client));
        --open_tunnels;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto& context = contexts[next_context++ % contexts.size()];
            tcp::socket client(context);
            auto [ec] = co_await acceptor.async_accept(client, tuple_awaitable);
            if (ec) {
                // While the acceptor is open, errors are skipped; closing it ends the loop.
                if (!acceptor.is_open()) co_return;
                continue;
            }
            client.set_option(tcp::no_delay(true));
            // serve runs on the client's own context, so the target socket and every handler of
            // this connection stay on that thread.
            asio::co_spawn(client.get_executor(), serve(std::move(client)), asio::detached);
        }
    }
};

ConnectProxy::ConnectProxy(Options options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
    auto& o = impl_->options;
    tcp::endpoint endpoint(asio::ip::make_address(o.listen), o.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    // While refusing, the port is bound but not listening: it is held and port() reports it, yet
    // connections are refused.
    if (!o.refusing) listen();
    for (auto& context : impl_->contexts) {
        // Each thread holds a reference to Impl. The work guard keeps run() from returning while
        // the context is idle.
        impl_->threads.emplace_back([impl = impl_, &context] {
            // Its splices into a socket whose peer reset raise SIGPIPE, which would end the test
            // program: this thread takes EPIPE instead.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            auto guard = asio::make_work_guard(context);
            context.run();
        });
    }
}

ConnectProxy::~ConnectProxy() {
    // Stopping leaves pending coroutines unfinished. The join waits for every run() to return.
    for (auto& context : impl_->contexts)
        context.stop();
    for (auto& t : impl_->threads)
        t.join();
}

void ConnectProxy::listen() {
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    // The accept loop runs on contexts[0], the context the acceptor was made with.
    asio::co_spawn(impl_->contexts[0], impl_->accept_loop(), asio::detached);
}

std::uint16_t ConnectProxy::port() const {
    // With port 0, bind picks the port, so it is read back from the socket.
    return impl_->acceptor.local_endpoint().port();
}

std::string ConnectProxy::authority() const {
    return impl_->options.listen + ":" + std::to_string(port());
}

std::vector<std::string> ConnectProxy::heads() const {
    // Returns a copy taken under the lock, because serve appends from the worker threads.
    std::lock_guard lock(impl_->mutex);
    return impl_->heads;
}

std::size_t ConnectProxy::open_tunnels() const {
    return impl_->open_tunnels.load();
}

} // namespace qm::testing
