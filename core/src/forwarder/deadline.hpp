#pragma once
// A time limit on the operations of one socket: when it passes, the socket's pending operations
// are cancelled and report operation_aborted. Cheaper than racing each operation against a
// timer: one timer per connection, re-armed for each phase. Must be used from the strand that
// runs the socket's operations. Internal to the forwarder module.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qm::forwarder_detail {

class Deadline {
public:
    explicit Deadline(boost::asio::any_io_executor executor);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void arm(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point at);
    void disarm();
    // True when the limit passed since the last arm.
    bool expired() const { return state_->expired; }

private:
    struct State {
        std::uint64_t generation = 0;
        bool expired = false;
    };
    boost::asio::steady_timer timer_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace qm::forwarder_detail
