#pragma once
// A snapshot of one forwarder's counters, as the key status and the monitor see them.
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace qm {

struct ForwarderStats {
    std::uint64_t active_connections = 0;
    std::uint64_t total_connections = 0;
    std::uint32_t consecutive_upstream_failures = 0;
    std::optional<std::string> last_error;

    friend bool operator==(const ForwarderStats&, const ForwarderStats&) = default;
};

// {"activeConnections", "totalConnections", "consecutiveUpstreamFailures", "lastError"} in
// that order; lastError is null when there is none.
OrderedJson to_json(const ForwarderStats& stats);

} // namespace qm
