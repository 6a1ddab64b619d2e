/*
 * Arms its timer lazily and shares the expired flag with the timer's callback, which can outlive
 * the object, so the socket is cancelled only while the phase lasts.
 */
#include "forwarder/deadline.hpp"

namespace qm::forwarder_detail {

Deadline::Deadline(boost::asio::any_io_executor executor, boost::asio::ip::tcp::socket& socket,
                   std::chrono::steady_clock::time_point at)
    : executor_(std::move(executor))
    , socket_(socket)
    , at_(at) {}

Deadline::~Deadline() {
    // A late expiry must not touch the socket once this phase is over.
    *expired_ = true;
    if (timer_) timer_->cancel();
}

void Deadline::before_wait() {
    if (timer_ || *expired_) {
        return;
    }
    timer_.emplace(executor_, at_);
    timer_->async_wait([expired = expired_, &socket = socket_](boost::system::error_code ec) {
        // An error means the destructor's cancel; a set flag means the phase ended, and the socket
        // may be gone.
        if (ec || *expired) return;
        *expired = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
}

} // namespace qm::forwarder_detail
