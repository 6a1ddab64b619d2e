/*
 * Holds what one forwarder's connections read and its handle changes: the upstream and the direct
 * list sit behind reader-writer locks, the last error behind its own mutex, and the counters are
 * relaxed atomics. A change of upstream resets the failure count and last error and bumps
 * upstream_changed while still holding the error lock. record_upstream_error compares its
 * generation under that same lock, so a failure from a replaced upstream never lands after the
 * reset.
 */
#include "forwarder/shared.hpp"

#include "forwarder/direct_list.hpp"

namespace qm {

ForwarderShared::ForwarderShared(boost::asio::any_io_executor blocking_executor,
                                 ForwarderLimits phase_limits)
    : blocking(std::move(blocking_executor))
    , limits(phase_limits)
    , bypass_(built_in_direct_list()) {}

// The host is normalized before the lock is taken, so the shared lock covers only the match.
bool ForwarderShared::is_bypassed(std::string_view host) const {
    auto normalized = normalize_route_host(host);
    std::shared_lock lock(bypass_mutex_);
    return matches_direct_list(normalized, bypass_);
}

Route ForwarderShared::route(std::string_view host) const {
    if (is_bypassed(host)) return Route{Route::Kind::Direct, {}};
    std::shared_lock lock(upstream_mutex_);
    // With no upstream set, a pending await_upstream reports AwaitingUpstream instead of
    // NoUpstream.
    if (!upstream_)
        return Route{awaiting_upstream_ ? Route::Kind::AwaitingUpstream : Route::Kind::NoUpstream,
                     {}};
    return Route{Route::Kind::Upstream, *upstream_};
}

void ForwarderShared::record_upstream_error(std::string text, std::uint64_t generation) {
    // Under the lock that an upstream change holds while it resets and signals, so that a change
    // cannot slip in between the test and the update.
    std::lock_guard lock(last_error_mutex_);
    // A generation read before the latest change no longer equals the watch's value, so that
    // attempt changes nothing.
    if (upstream_changed.value() != generation) return;
    failures_.fetch_add(1, std::memory_order_relaxed);
    last_error_ = std::move(text);
}

void ForwarderShared::record_upstream_failure(std::string_view text, std::uint64_t generation) {
    record_upstream_error(std::string(text), generation);
}

void ForwarderShared::record_upstream_success(std::uint64_t generation) {
    if (upstream_changed.value() == generation) failures_.store(0, std::memory_order_relaxed);
}

bool ForwarderShared::set_upstream(std::optional<HostPort> value) {
    {
        std::unique_lock lock(upstream_mutex_);
        awaiting_upstream_ = false;
        // An unchanged value returns false without a bump, so tunnels through it are not ended;
        // awaiting_upstream_ is cleared either way.
        if (upstream_ == value) return false;
        upstream_ = std::move(value);
    }
    std::lock_guard lock(last_error_mutex_);
    failures_.store(0, std::memory_order_relaxed);
    last_error_.reset();
    upstream_changed.bump();
    return true;
}

void ForwarderShared::await_upstream() {
    (void)set_upstream(std::nullopt);
    std::unique_lock lock(upstream_mutex_);
    awaiting_upstream_ = true;
}

std::optional<HostPort> ForwarderShared::upstream() const {
    std::shared_lock lock(upstream_mutex_);
    return upstream_;
}

void ForwarderShared::set_bypass(std::vector<std::string> list) {
    std::unique_lock lock(bypass_mutex_);
    bypass_ = std::move(list);
}

std::vector<std::string> ForwarderShared::bypass() const {
    std::shared_lock lock(bypass_mutex_);
    return bypass_;
}

ForwarderStats ForwarderShared::stats() const {
    ForwarderStats out;
    out.active_connections = active_.load(std::memory_order_relaxed);
    out.total_connections = total_.load(std::memory_order_relaxed);
    out.consecutive_upstream_failures = failures_.load(std::memory_order_relaxed);
    std::lock_guard lock(last_error_mutex_);
    out.last_error = last_error_;
    return out;
}

// The count rises only while it is below kMaxForwarderConnections, so concurrent takers cannot
// push it past 1024; a failed exchange reloads `used` and tests it again.
bool ForwarderShared::try_take_slot() {
    auto used = slots_in_use_.load(std::memory_order_relaxed);
    do {
        if (used >= kMaxForwarderConnections) return false;
    } while (!slots_in_use_.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel));
    return true;
}

void ForwarderShared::give_back_slot() {
    slots_in_use_.fetch_sub(1, std::memory_order_acq_rel);
}

void ForwarderShared::connection_started() {
    active_.fetch_add(1, std::memory_order_relaxed);
    total_.fetch_add(1, std::memory_order_relaxed);
}

void ForwarderShared::connection_ended() {
    active_.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace qm
