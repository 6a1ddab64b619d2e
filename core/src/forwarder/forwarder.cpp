#include "forwarder/forwarder.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "forwarder/connection.hpp"
#include "forwarder/shared.hpp"

namespace qm {

namespace asio = boost::asio;
using asio::ip::tcp;

ForwarderHandle::ForwarderHandle(tcp::endpoint local_addr, std::shared_ptr<ForwarderShared> shared,
                                 std::vector<std::shared_ptr<tcp::acceptor>> listeners)
    : local_addr_(local_addr)
    , shared_(std::move(shared))
    , listeners_(std::move(listeners)) {}

ForwarderHandle& ForwarderHandle::operator=(ForwarderHandle&& other) noexcept {
    if (this != &other) {
        stop();
        local_addr_ = other.local_addr_;
        shared_ = std::move(other.shared_);
        listeners_ = std::move(other.listeners_);
    }
    return *this;
}

ForwarderHandle::~ForwarderHandle() {
    stop();
}

void ForwarderHandle::stop() {
    if (!shared_) return;
    shared_->stop.bump();
    // Stop listening now, so that the port can be bound again as soon as the handle is gone; the
    // descriptors stay open (no other thread can be handed their numbers) until each accept
    // loop's strand closes its own, which also ends the loop.
    for (auto& listener : listeners_)
        ::shutdown(listener->native_handle(), SHUT_RDWR);
    for (auto& listener : listeners_) {
        asio::post(listener->get_executor(), [listener] {
            boost::system::error_code ignored;
            listener->close(ignored);
        });
    }
    shared_.reset();
    listeners_.clear();
}

void ForwarderHandle::set_upstream(std::optional<HostPort> upstream) {
    shared_->set_upstream(std::move(upstream));
}
std::optional<HostPort> ForwarderHandle::upstream() const {
    return shared_->upstream();
}
void ForwarderHandle::set_bypass(std::vector<std::string> list) {
    shared_->set_bypass(std::move(list));
}
std::vector<std::string> ForwarderHandle::bypass() const {
    return shared_->bypass();
}
ForwarderStats ForwarderHandle::stats() const {
    return shared_->stats();
}

namespace {

// A listening socket of its own for each further accept loop, on the same port: with
// SO_REUSEPORT the kernel hands each connection to one of them, where one shared socket would
// wake every loop for every connection. The first socket was bound without the option, so a
// later bind that does not join on purpose still finds the port taken; it takes the option
// only now, for the others to join it. -1 when that cannot be done here.
int joined_listener(int first, const tcp::endpoint& local) {
    const int one = 1;
    if (::setsockopt(first, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return -1;
    const int fd = ::socket(local.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        ::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

ForwarderHandle start_forwarder(tcp::acceptor listener, const ForwarderExecutors& executors,
                                const ForwarderLimits& limits) {
    auto local = listener.local_endpoint(); // a bound listener always has one
    const auto protocol = local.protocol();
    const int fd = listener.release();
    // The caller may have opened it without close-on-exec; spawned programs must not inherit it.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto shared = std::make_shared<ForwarderShared>(executors.blocking, limits);

    // With executors of their own for connections, each runs an accept loop on a listening
    // socket of its own (or, where the port cannot be shared so, a duplicate of the first) and
    // keeps what it accepts: no connection starts with a hand-over to another thread. Otherwise
    // one loop on `io` serves everything.
    auto loop_executors = executors.connections;
    if (loop_executors.empty()) loop_executors.push_back(executors.io);
    std::vector<std::shared_ptr<tcp::acceptor>> listeners;
    bool share_port = loop_executors.size() > 1;
    for (std::size_t i = 0; i < loop_executors.size(); ++i) {
        int loop_fd = i == 0 ? fd : -1;
        if (i > 0 && share_port) {
            loop_fd = joined_listener(fd, local);
            share_port = loop_fd >= 0;
        }
        if (i > 0 && !share_port) loop_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (loop_fd < 0) break;
        auto strand = asio::make_strand(loop_executors[i]);
        auto acceptor = std::make_shared<tcp::acceptor>(strand);
        boost::system::error_code ec;
        acceptor->assign(protocol, loop_fd, ec);
        acceptor->non_blocking(true, ec);
        asio::co_spawn(strand, accept_loop(acceptor, shared, {loop_executors[i]}),
                       [](std::exception_ptr) {});
        listeners.push_back(std::move(acceptor));
    }
    return ForwarderHandle(local, std::move(shared), std::move(listeners));
}

namespace {

Result<tcp::acceptor, std::error_code> bind_loopback(const asio::any_io_executor& io,
                                                     std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return unexpected(std::error_code(errno, std::system_category()));
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return unexpected(std::error_code(ec));
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return unexpected(std::error_code(ec));
    return acceptor;
}

} // namespace

Result<ForwarderHandle, std::error_code> bind_forwarder(const ForwarderExecutors& executors,
                                                        std::uint16_t first, std::uint16_t last,
                                                        const ForwarderLimits& limits) {
    const std::uint32_t end = first == 0 ? 0 : std::max(first, last);
    std::error_code last_error;
    for (std::uint32_t port = first; port <= end; ++port) {
        auto bound = bind_loopback(executors.io, static_cast<std::uint16_t>(port));
        if (bound) return start_forwarder(std::move(*bound), executors, limits);
        last_error = bound.error();
    }
    return unexpected(last_error);
}

} // namespace qm
