#pragma once
// When a key changes its exit IP next: its rotation interval counted from the anchor, but never
// before the service allows a change.
#include <chrono>
#include <cstdint>
#include <optional>

#include "util/time.hpp"

namespace qm {

struct AutoRotate {
    std::chrono::seconds interval{0}; // whole seconds, never negative
    UtcTime anchor;                   // the time the interval is counted from
};

// t + d. A sum beyond the representable range saturates at the latest time ("never").
UtcTime add_duration(UtcTime t, std::chrono::seconds d);

// add_duration(anchor, interval), or can_change_at when that is strictly later.
UtcTime next_rotation_at(const AutoRotate& rotate, std::optional<UtcTime> can_change_at);

} // namespace qm
