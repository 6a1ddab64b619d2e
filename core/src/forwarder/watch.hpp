#pragma once
// A generation counter that coroutines can wait on: the forwarder's stop signal and its
// upstream-changed signal. Waking is by posting a cancel to each waiter's own executor, so a
// waiter's timer is only ever touched from the strand that owns it.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qm::forwarder_detail {

class Watch {
public:
    std::uint64_t value() const noexcept { return value_.load(std::memory_order_acquire); }

    // Adds one and wakes every waiter.
    void bump();

    // Completes once the value differs from `seen` (at once when it already does), or when the
    // wait itself is cancelled.
    boost::asio::awaitable<void> wait_changed(std::uint64_t seen);

private:
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor ex)
            : timer(std::move(ex)) {}
        boost::asio::steady_timer timer;
    };

    std::atomic<std::uint64_t> value_{0};
    std::mutex mutex_;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

} // namespace qm::forwarder_detail
