#include "forwarder/watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::forwarder_detail {

namespace asio = boost::asio;

void Watch::bump() {
    std::lock_guard lock(mutex_);
    value_.fetch_add(1, std::memory_order_acq_rel);
    for (const auto& waiter : waiters_) {
        asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    }
}

asio::awaitable<void> Watch::wait_changed(std::uint64_t seen) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    std::list<std::shared_ptr<Waiter>>::iterator position;
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock: a bump after this point finds the waiter in the list.
        if (value_.load(std::memory_order_acquire) != seen) co_return;
        position = waiters_.insert(waiters_.end(), waiter);
    }
    // Also runs when the coroutine is destroyed without resuming.
    struct Deregister {
        Watch* watch;
        std::list<std::shared_ptr<Waiter>>::iterator position;
        ~Deregister() {
            std::lock_guard lock(watch->mutex_);
            watch->waiters_.erase(position);
        }
    } deregister{this, position};
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

} // namespace qm::forwarder_detail
