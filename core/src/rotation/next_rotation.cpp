/*
 * Works out when automatic rotation is next due: the anchor plus the interval, saturating on
 * overflow, moved to the service's allowed change time when that is later.
 */
#include "rotation/next_rotation.hpp"

#include <chrono>
#include <limits>

namespace qm {

UtcTime add_duration(UtcTime t, std::uint64_t seconds) {
    // Largest second count whose microseconds still fit in int64.
    constexpr auto kMaxSeconds =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
    if (seconds > kMaxSeconds) return UtcTime::max();
    return t.plus(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

UtcTime next_rotation_at(const AutoRotate& rotate, std::optional<UtcTime> can_change_at) {
    auto due = add_duration(rotate.anchor, rotate.interval_secs);
    if (can_change_at && *can_change_at > due) return *can_change_at;
    return due;
}

} // namespace qm
