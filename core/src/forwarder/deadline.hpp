#pragma once
// A time limit on the operations of one socket: when it passes, the socket's pending waits are
// cancelled and report operation_aborted. The timer starts only when an operation has to wait,
// so a phase whose bytes are already there costs no timer at all. Must be used from the strand
// that runs the socket's operations. Internal to the forwarder module.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qm::forwarder_detail {

class Deadline {
public:
    Deadline(boost::asio::any_io_executor executor, boost::asio::ip::tcp::socket& socket,
             std::chrono::steady_clock::time_point at);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Called before every wait on the socket; starts the timer the first time.
    void before_wait();
    // True when the limit has passed.
    bool expired() const { return *expired_; }

private:
    boost::asio::any_io_executor executor_;
    boost::asio::ip::tcp::socket& socket_;
    std::chrono::steady_clock::time_point at_;
    std::optional<boost::asio::steady_timer> timer_;
    std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
};

} // namespace qm::forwarder_detail
