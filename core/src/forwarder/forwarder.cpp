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
                                 std::shared_ptr<tcp::acceptor> listener)
    : local_addr_(local_addr)
    , shared_(std::move(shared))
    , listener_(std::move(listener)) {}

ForwarderHandle& ForwarderHandle::operator=(ForwarderHandle&& other) noexcept {
    if (this != &other) {
        stop();
        local_addr_ = other.local_addr_;
        shared_ = std::move(other.shared_);
        listener_ = std::move(other.listener_);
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
    // descriptor stays open (no other thread can be handed its number) until the accept loop's
    // strand closes it, which also ends the loop.
    ::shutdown(listener_->native_handle(), SHUT_RDWR);
    asio::post(listener_->get_executor(), [listener = listener_] {
        boost::system::error_code ignored;
        listener->close(ignored);
    });
    shared_.reset();
    listener_.reset();
}

void ForwarderHandle::set_upstream(std::optional<HostPort> upstream) {
    shared_->set_upstream(std::move(upstream));
}
std::optional<HostPort> ForwarderHandle::upstream() const {
    return shared_->upstream();
}
void ForwarderHandle::await_upstream() {
    shared_->await_upstream();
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

ForwarderHandle start_forwarder(tcp::acceptor listener, const ForwarderExecutors& executors,
                                const ForwarderLimits& limits) {
    auto local = listener.local_endpoint(); // a bound listener always has one
    const auto protocol = local.protocol();
    const int fd = listener.release();
    // The caller may have opened it without close-on-exec; spawned programs must not inherit it.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto shared = std::make_shared<ForwarderShared>(executors.blocking, limits);

    // One accept loop on `io`, apart from the connections: a context kept busy by a heavy tunnel
    // holds up neither accepting nor the set-ups on the other contexts, and only the context that
    // takes a connection wakes for it.
    auto contexts = forwarder_detail::ConnectionContexts::make(
        executors.connections.empty() ? std::vector{executors.io} : executors.connections);
    auto strand = asio::make_strand(executors.io);
    auto acceptor = std::make_shared<tcp::acceptor>(strand);
    boost::system::error_code ec;
    acceptor->assign(protocol, fd, ec);
    acceptor->non_blocking(true, ec);
    asio::co_spawn(strand, accept_loop(acceptor, shared, std::move(contexts)),
                   [](std::exception_ptr) {});
    return ForwarderHandle(local, std::move(shared), std::move(acceptor));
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
