/*
 * Hands the lock to coroutines in request order. lock() either takes a free lock or queues its
 * completion, and the Guard's release calls unlock(), which passes ownership straight to the
 * oldest waiter.
 */
#include "api/async_mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/completion.hpp"

namespace qm {
namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            auto done = detail::posting_completion<>(std::move(handler));
            std::unique_lock lk(mutex_);
            if (!locked_) {
                locked_ = true;
                // Drop the std::mutex before completing, so the posted resumption is never queued
                // while it is held.
                lk.unlock();
                done();
                return;
            }
            waiters_.push_back(std::move(done));
        },
        asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    std::unique_lock lk(mutex_);
    if (waiters_.empty()) {
        // locked_ clears only when nobody waits; a handoff leaves it true.
        locked_ = false;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    next(); // ownership passes straight to the next waiter
}

} // namespace qm
