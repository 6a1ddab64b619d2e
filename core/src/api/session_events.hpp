#pragma once
// A small broadcast of session events: true when the session expired and the user was signed
// out, false when credentials were set or cleared. Sending never waits; a receiver that falls
// more than 16 events behind loses the oldest.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qm {

class SessionEventReceiver {
public:
    static constexpr std::size_t kCapacity = 16;

    // The next event, or none once the sender is gone or the wait is cancelled.
    boost::asio::awaitable<std::optional<bool>> next();
    std::optional<bool> try_next();

private:
    friend class SessionEvents;
    void push(bool value);
    void close();

    std::mutex mutex_;
    std::deque<bool> queue_;
    bool closed_ = false;
    std::move_only_function<void(std::optional<bool>)> waiter_;
};

class SessionEvents {
public:
    ~SessionEvents();
    std::shared_ptr<SessionEventReceiver> subscribe();
    void send(bool value);

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<SessionEventReceiver>> receivers_;
};

} // namespace qm
