/*
 * Delivers each sent boolean to every receiver still alive. send copies the live receivers out
 * under the sender's lock, then pushes to each outside it. A push either completes the one pending
 * next() directly or appends to a bounded queue. Each receiver's mutex guards its queue, its
 * closed flag and its waiter. close, called from the sender's destructor, ends a pending wait with
 * nullopt, and any later wait on an empty queue ends at once.
 */
#include "api/session_events.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/completion.hpp"

namespace qm {
namespace asio = boost::asio;

// Returns the oldest queued event, or nullopt when none is queued, whether or not the receiver is
// closed.
std::optional<bool> SessionEventReceiver::try_next() {
    std::lock_guard lk(mutex_);
    if (queue_.empty()) return std::nullopt;
    bool v = queue_.front();
    queue_.pop_front();
    return v;
}

asio::awaitable<std::optional<bool>> SessionEventReceiver::next() {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::optional<bool>)>(
        [this](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto done = detail::posting_completion<std::optional<bool>>(std::move(handler));
            std::unique_lock lk(mutex_);
            // Queued events are still handed out after close; only an empty, closed queue
            // completes with nullopt.
            if (!queue_.empty() || closed_) {
                std::optional<bool> v;
                if (!queue_.empty()) {
                    v = queue_.front();
                    queue_.pop_front();
                }
                // Completing after unlocking keeps a handler that reaches this receiver again from
                // blocking on the non-recursive mutex.
                lk.unlock();
                done(v);
                return;
            }
            waiter_ = std::move(done);
            // Assigned under the lock, so that a sender cannot complete the wait first.
            if (slot.is_connected()) {
                // Cancellation takes the waiter out under the lock; if push or close took it
                // first, w is empty and nothing completes twice.
                slot.assign([this](asio::cancellation_type) {
                    std::unique_lock lk(mutex_);
                    auto w = std::move(waiter_);
                    waiter_ = nullptr;
                    lk.unlock();
                    if (w) w(std::nullopt);
                });
            }
        },
        asio::use_awaitable);
}

// At most one waiter exists, so a value goes either straight to it or into the queue, never both.
void SessionEventReceiver::push(bool value) {
    std::unique_lock lk(mutex_);
    if (waiter_) {
        auto w = std::move(waiter_);
        waiter_ = nullptr;
        lk.unlock();
        w(value);
        return;
    }
    queue_.push_back(value);
    // With kCapacity 16, a 17th unread event evicts the oldest, so the queue holds the newest 16.
    if (queue_.size() > kCapacity) queue_.pop_front();
}

void SessionEventReceiver::close() {
    std::unique_lock lk(mutex_);
    closed_ = true;
    auto w = std::move(waiter_);
    waiter_ = nullptr;
    lk.unlock();
    if (w) w(std::nullopt);
}

// Every receiver still alive is closed, so its pending wait ends with nullopt.
SessionEvents::~SessionEvents() {
    for (auto& weak : receivers_) {
        if (auto r = weak.lock()) r->close();
    }
}

std::shared_ptr<SessionEventReceiver> SessionEvents::subscribe() {
    auto r = std::make_shared<SessionEventReceiver>();
    std::lock_guard lk(mutex_);
    // Pruning expired entries on each subscribe stops the list from growing with dropped
    // receivers.
    std::erase_if(receivers_, [](const auto& w) { return w.expired(); });
    receivers_.push_back(r);
    return r;
}

void SessionEvents::send(bool value) {
    // Strong copies keep each receiver alive while it is pushed to, and pushing after the lock is
    // released keeps waiter completions outside mutex_.
    std::vector<std::shared_ptr<SessionEventReceiver>> targets;
    {
        std::lock_guard lk(mutex_);
        for (auto& weak : receivers_) {
            if (auto r = weak.lock()) targets.push_back(std::move(r));
        }
    }
    for (auto& r : targets)
        r->push(value);
}

} // namespace qm
