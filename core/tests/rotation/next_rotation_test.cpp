/*
 * Checks next_rotation_at, which adds the interval in seconds to the anchor, takes the service's
 * change time instead when that is later, and answers UtcTime::max() when the sum cannot be
 * represented.
 */
#include <gtest/gtest.h>

#include "rotation/next_rotation.hpp"

namespace qm {
namespace {

// Dereferences the parse result unchecked, so every text passed in must be valid RFC 3339.
UtcTime at(std::string_view text) {
    return *UtcTime::parse_rfc3339(text);
}

TEST(NextRotation, IntervalFromTheAnchorUnlessTheServiceAllowsChangesOnlyLater) {
    const struct {
        std::string_view anchor;
        std::uint64_t interval;
        // nullopt means the service gave no change time, so only the interval counts.
        std::optional<std::string_view> can_change_at;
        std::string_view expected;
    } cases[] = {
        {"2026-01-01T10:00:00Z", 65, std::nullopt, "2026-01-01T10:01:05Z"},
        {"2026-01-01T10:00:00Z", 65, "2026-01-01T10:02:00Z", "2026-01-01T10:02:00Z"},
        {"2026-01-01T10:00:00Z", 65, "2026-01-01T10:01:05Z", "2026-01-01T10:01:05Z"},
        {"2026-01-01T10:00:00Z", 65, "2026-01-01T09:59:00Z", "2026-01-01T10:01:05Z"},
        {"2026-01-01T10:00:00.5Z", 25, std::nullopt, "2026-01-01T10:00:25.5Z"},
        {"2026-01-01T10:00:00Z", 0, std::nullopt, "2026-01-01T10:00:00Z"},
    };
    for (const auto& c : cases) {
        std::optional<UtcTime> can_change;
        // 10:00:00 plus 65 gives 10:01:05; a change time of 10:02:00 wins, while 09:59:00 changes
        // nothing.
        if (c.can_change_at) can_change = at(*c.can_change_at);
        EXPECT_EQ(next_rotation_at({c.interval, at(c.anchor)}, can_change), at(c.expected))
            << c.expected;
    }
}

TEST(NextRotation, AnIntervalTooLargeToRepresentMeansNever) {
    const auto anchor = at("2026-01-01T10:00:00Z");
    for (std::uint64_t interval :
         {9'223'372'036'855ull, 9'223'372'036'854'775'808ull, ~0ull, 400'000ull * 365 * 86400}) {
        // Each of these intervals must give max() rather than a wrapped-around time.
        EXPECT_EQ(next_rotation_at({interval, anchor}, std::nullopt), UtcTime::max()) << interval;
    }
    // Large but representable intervals still count normally.
    EXPECT_EQ(add_duration(anchor, 86400), at("2026-01-02T10:00:00Z"));
}

} // namespace
} // namespace qm
