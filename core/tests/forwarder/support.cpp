/*
 * Builds the forwarder tests' helpers on plain POSIX sockets and Boost.Asio. Runtime owns a shared
 * io_context run by several threads, optional one-thread connection contexts and a blocking pool,
 * and passes their executors to bind_forwarder. RawClient wraps one blocking TCP descriptor with a
 * receive limit, and TargetListener accepts connections into RawClients. ContextHold parks a
 * connection context's thread on a future until released.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include <boost/asio/post.hpp>

namespace qm::test {

namespace {

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

void set_receive_limit(int fd) {
    // recv then fails after 10 s instead of blocking forever; TCP_NODELAY sends small test writes
    // at once.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

ContextHold::ContextHold(boost::asio::io_context& context) {
    // The handler blocks the context's thread until release() sets the promise; the future is
    // moved into the lambda so it outlives this constructor.
    boost::asio::post(context, [released = released_.get_future()] { released.wait(); });
}

void ContextHold::release() {
    // The exchange lets release() run once only, so the destructor after an explicit release never
    // sets the promise a second time, which would throw.
    if (std::exchange(done_, true)) return;
    released_.set_value();
}

Runtime::Runtime(int threads, int connection_contexts)
    : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { io_.run(); });
    for (int i = 0; i < connection_contexts; ++i) {
        auto& context =
            *connection_contexts_.emplace_back(std::make_unique<boost::asio::io_context>(1));
        connection_guards_.push_back(boost::asio::make_work_guard(context));
        threads_.emplace_back([&context] { context.run(); });
    }
}

Runtime::~Runtime() {
    // Guards go before stop() so every run() can return; threads are joined after, and the
    // blocking pool last.
    guard_.reset();
    connection_guards_.clear();
    io_.stop();
    for (auto& context : connection_contexts_)
        context->stop();
    for (auto& t : threads_)
        t.join();
    blocking_.join();
}

ForwarderExecutors Runtime::executors() {
    ForwarderExecutors out{io_.get_executor(), blocking_.get_executor(), {}};
    for (auto& context : connection_contexts_)
        out.connections.push_back(context->get_executor());
    return out;
}

ForwarderHandle Runtime::start() {
    // Ports 0 and 0 let the system choose.
    auto handle = bind_forwarder(executors(), 0, 0);
    if (!handle) throw std::runtime_error("cannot bind a forwarder: " + handle.error().message());
    return std::move(*handle);
}

RawClient::RawClient(std::uint16_t port, const std::string& address, const std::string& from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
        auto local = ipv4(from, 0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    auto sa = ipv4(address, port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        // -1 makes connected() false and keeps the destructor from closing again.
        fd_ = -1;
        return;
    }
    set_receive_limit(fd_);
}

RawClient::RawClient(int connected_fd)
    : fd_(connected_fd) {
    set_receive_limit(fd_);
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return, not SIGPIPE; on any error the
        // rest is left unsent.
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void RawClient::shutdown_write() {
    ::shutdown(fd_, SHUT_WR);
}

std::string RawClient::read_exactly(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        auto r = ::recv(fd_, out.data() + got, n - got, 0);
        // End of stream, the 10 s limit and errors all stop the loop: asked for 10 bytes, a peer
        // that sends 4 and closes yields 4.
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

std::string RawClient::read_to_end() {
    std::string out;
    char buffer[65536];
    for (;;) {
        auto r = ::recv(fd_, buffer, sizeof buffer, 0);
        if (r <= 0) break;
        out.append(buffer, static_cast<std::size_t>(r));
    }
    return out;
}

bool RawClient::sees_close() {
    char byte;
    auto r = ::recv(fd_, &byte, 1, 0);
    // A timeout (EAGAIN) or a received byte both count as not closed.
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

TargetListener::TargetListener(const std::string& address)
    : address_(address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system pick; getsockname below reads which port it chose.
    auto sa = ipv4(address, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 1024) != 0)
        throw std::runtime_error("cannot listen on " + address);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

TargetListener::~TargetListener() {
    ::close(fd_);
}

std::optional<RawClient> TargetListener::accept() {
    pollfd p{fd_, POLLIN, 0};
    // Waits up to 10000 ms; a timeout or poll error gives nullopt.
    if (::poll(&p, 1, 10000) != 1) return std::nullopt;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return RawClient(fd);
}

} // namespace qm::test
