#include "rotation/next_rotation.hpp"

#include <limits>

namespace qm {

UtcTime add_duration(UtcTime t, std::chrono::seconds d) {
    // Seconds that would overflow the microsecond count saturate rather than wrap, so an absurd
    // interval means "never", not "now".
    constexpr auto kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (d.count() > kMaxSeconds) return UtcTime::max();
    if (d.count() < -kMaxSeconds) return UtcTime::min();
    return t.plus(std::chrono::duration_cast<UtcTime::Duration>(d));
}

UtcTime next_rotation_at(const AutoRotate& rotate, std::optional<UtcTime> can_change_at) {
    auto due = add_duration(rotate.anchor, rotate.interval);
    if (can_change_at && *can_change_at > due) return *can_change_at;
    return due;
}

} // namespace qm
