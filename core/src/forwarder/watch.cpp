/*
 * Implements Watch. bump, on_change and Subscription's destructor all take the same mutex, so
 * registering, notifying and removing entries never interleave. Entries are held by shared_ptr and
 * copied into each posted lambda. A callback already queued therefore keeps its executor and
 * function alive even after its subscription has erased the entry.
 */
#include "forwarder/watch.hpp"

#include <boost/asio/post.hpp>

namespace qm::forwarder_detail {

namespace asio = boost::asio;

Watch::Subscription::~Subscription() {
    if (!watch_) return;
    std::lock_guard lock(watch_->mutex_);
    watch_->entries_.erase(position_);
}

void Watch::bump() {
    std::lock_guard lock(mutex_);
    value_.fetch_add(1, std::memory_order_acq_rel);
    for (const auto& entry : entries_) {
        asio::post(entry->executor, [entry] { entry->callback(); });
    }
}

Watch::Subscription Watch::on_change(std::uint64_t seen, asio::any_io_executor executor,
                                     std::function<void()> callback) {
    auto entry = std::make_shared<Entry>(Entry{std::move(executor), std::move(callback)});
    std::lock_guard lock(mutex_);
    // Checked under the lock: a bump after this point finds the entry in the list.
    if (value_.load(std::memory_order_acquire) != seen) {
        asio::post(entry->executor, [entry] { entry->callback(); });
        return {};
    }
    return Subscription(this, entries_.insert(entries_.end(), std::move(entry)));
}

} // namespace qm::forwarder_detail
