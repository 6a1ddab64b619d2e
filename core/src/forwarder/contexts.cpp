/*
 * Counts the connections running on each executor. A lease decrements its count when destroyed or
 * assigned over. choose scans every context starting at next_, keeps the first with the fewest,
 * and moves next_ past it so ties rotate.
 */
#include "forwarder/contexts.hpp"

namespace qm::forwarder_detail {

ConnectionContexts::Lease& ConnectionContexts::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // Assigning over a live lease first releases the count it held.
        if (running_) running_->fetch_sub(1, std::memory_order_relaxed);
        running_ = std::move(other.running_);
    }
    return *this;
}

ConnectionContexts::Lease::~Lease() {
    if (running_) running_->fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<ConnectionContexts>
ConnectionContexts::make(std::vector<boost::asio::any_io_executor> executors) {
    // The only way in: shared_from_this in choose needs an owning shared_ptr.
    return std::shared_ptr<ConnectionContexts>(new ConnectionContexts(std::move(executors)));
}

ConnectionContexts::ConnectionContexts(std::vector<boost::asio::any_io_executor> executors) {
    for (auto& executor : executors)
        contexts_.push_back(std::make_unique<Context>(std::move(executor)));
}

ConnectionContexts::Choice ConnectionContexts::choose() {
    const std::size_t count = contexts_.size();
    // Counts {2,0,0}, next_ 0: the scan starts at 2, step 1 finds 0 and stops; next_ becomes 2, so
    // the next call starts at context 2.
    std::size_t best = next_ % count;
    std::uint32_t fewest = contexts_[best]->running.load(std::memory_order_relaxed);
    // fewest reaching 0 ends the scan, since no count can be lower.
    for (std::size_t step = 1; step < count && fewest > 0; ++step) {
        const std::size_t i = (next_ + step) % count;
        const auto running = contexts_[i]->running.load(std::memory_order_relaxed);
        if (running < fewest) {
            best = i;
            fewest = running;
        }
    }
    next_ = best + 1;
    auto& chosen = *contexts_[best];
    chosen.running.fetch_add(1, std::memory_order_relaxed);
    // The lease keeps the whole set alive through the counter it points at.
    return {chosen.executor, Lease(std::shared_ptr<std::atomic<std::uint32_t>>(shared_from_this(),
                                                                               &chosen.running))};
}

} // namespace qm::forwarder_detail
