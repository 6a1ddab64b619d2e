#pragma once
// A generation counter with change callbacks: the forwarder's stop signal and its
// upstream-changed signal. Each callback is posted to the executor it was registered with, so it
// runs on the strand of the connection it belongs to.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace qm::forwarder_detail {

class Watch {
    struct Entry {
        boost::asio::any_io_executor executor;
        std::function<void()> callback;
    };

public:
    // Deregisters on destruction. A callback posted just before may still run afterwards, so
    // callbacks must check that what they touch is still in use.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept
            : watch_(std::exchange(other.watch_, nullptr))
            , position_(other.position_) {}
        Subscription& operator=(Subscription&&) = delete;
        ~Subscription();

    private:
        friend class Watch;
        Subscription(Watch* watch, std::list<std::shared_ptr<Entry>>::iterator position)
            : watch_(watch)
            , position_(position) {}
        Watch* watch_ = nullptr;
        std::list<std::shared_ptr<Entry>>::iterator position_;
    };

    std::uint64_t value() const noexcept { return value_.load(std::memory_order_acquire); }

    // Adds one and posts every registered callback.
    void bump();

    // Posts `callback` to `executor` once the value differs from `seen`: at once when it already
    // does, otherwise at the next bump while the subscription lives.
    Subscription on_change(std::uint64_t seen, boost::asio::any_io_executor executor,
                           std::function<void()> callback);

private:
    std::atomic<std::uint64_t> value_{0};
    std::mutex mutex_;
    std::list<std::shared_ptr<Entry>> entries_;
};

} // namespace qm::forwarder_detail
