#include "forwarder/deadline.hpp"

namespace qm::forwarder_detail {

Deadline::Deadline(boost::asio::any_io_executor executor)
    : timer_(std::move(executor)) {}

Deadline::~Deadline() {
    disarm();
}

void Deadline::arm(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point at) {
    const auto generation = ++state_->generation;
    state_->expired = false;
    timer_.expires_at(at);
    // The generation check drops an expiry that was already queued when the deadline moved on.
    timer_.async_wait([state = state_, generation, &socket](boost::system::error_code ec) {
        if (ec || state->generation != generation) return;
        state->expired = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
}

void Deadline::disarm() {
    ++state_->generation;
    timer_.cancel();
}

} // namespace qm::forwarder_detail
