#pragma once
// The state that a forwarder's handle, accept loop and connections share: upstream, direct
// list, counters and the two signals. Internal to the forwarder module.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "forwarder/forwarder.hpp"
#include "forwarder/host_port.hpp"
#include "forwarder/stats.hpp"
#include "forwarder/watch.hpp"

namespace qm {

inline constexpr std::uint32_t kMaxForwarderConnections = 1024;

struct Route {
    enum class Kind { Direct, Upstream, NoUpstream, AwaitingUpstream };
    Kind kind = Kind::NoUpstream;
    HostPort upstream; // set for Upstream
};

class ForwarderShared {
public:
    explicit ForwarderShared(boost::asio::any_io_executor blocking, ForwarderLimits limits = {});

    Route route(std::string_view host) const;
    bool is_bypassed(std::string_view host) const;

    // Both add one failure, then store the text as the last error. `generation` is the value of
    // `upstream_changed` seen before the route was decided: an attempt through an upstream that
    // has since been replaced changes nothing, so that it cannot make the new one look dead.
    void record_upstream_error(std::string text, std::uint64_t generation);
    void record_upstream_failure(std::string_view text, std::uint64_t generation);
    void record_upstream_success(std::uint64_t generation);

    // True when the value really changed (and tunnels through the old upstream were told to end).
    bool set_upstream(std::optional<HostPort> value);
    std::optional<HostPort> upstream() const;
    // No upstream, with routes through one told as awaited until set_upstream gives one.
    void await_upstream();
    void set_bypass(std::vector<std::string> list);
    std::vector<std::string> bypass() const;
    ForwarderStats stats() const;

    // Connection slots: taking one never waits.
    bool try_take_slot();
    void give_back_slot();

    void connection_started();
    void connection_ended();

    forwarder_detail::Watch upstream_changed;
    forwarder_detail::Watch stop;                // non-zero once the forwarder is stopping
    const boost::asio::any_io_executor blocking; // host-name lookups
    const ForwarderLimits limits;

private:
    mutable std::shared_mutex upstream_mutex_;
    std::optional<HostPort> upstream_;
    bool awaiting_upstream_ = false;
    mutable std::shared_mutex bypass_mutex_;
    std::vector<std::string> bypass_;
    mutable std::mutex last_error_mutex_;
    std::optional<std::string> last_error_;
    std::atomic<std::uint32_t> slots_in_use_{0};
    std::atomic<std::uint64_t> active_{0};
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint32_t> failures_{0};
};

} // namespace qm
