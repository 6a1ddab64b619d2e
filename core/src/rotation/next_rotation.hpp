#pragma once
// When a key changes its exit IP next: its rotation interval counted from the anchor, but never
// before the service allows a change.
#include <cstdint>
#include <optional>

#include "util/time.hpp"

namespace qm {

struct AutoRotate {
    std::uint64_t interval_secs = 0; // whole seconds
    UtcTime anchor;                  // the time the interval is counted from
};

// t + seconds. A sum beyond the representable range saturates at the latest time, so an absurd
// interval means "never" rather than "now".
UtcTime add_duration(UtcTime t, std::uint64_t seconds);

// add_duration(anchor, interval), or can_change_at when that is strictly later.
UtcTime next_rotation_at(const AutoRotate& rotate, std::optional<UtcTime> can_change_at);

} // namespace qm
