#include <gtest/gtest.h>

#include "rotation/next_rotation.hpp"

namespace qm {
namespace {

UtcTime at(std::string_view text) {
    return *UtcTime::parse_rfc3339(text);
}

TEST(NextRotation, IntervalFromTheAnchorUnlessTheServiceAllowsChangesOnlyLater) {
    using std::chrono::seconds;
    const struct {
        std::string_view anchor;
        seconds interval;
        std::optional<std::string_view> can_change_at;
        std::string_view expected;
    } cases[] = {
        {"2026-01-01T10:00:00Z", seconds(65), std::nullopt, "2026-01-01T10:01:05Z"},
        {"2026-01-01T10:00:00Z", seconds(65), "2026-01-01T10:02:00Z", "2026-01-01T10:02:00Z"},
        {"2026-01-01T10:00:00Z", seconds(65), "2026-01-01T10:01:05Z", "2026-01-01T10:01:05Z"},
        {"2026-01-01T10:00:00Z", seconds(65), "2026-01-01T09:59:00Z", "2026-01-01T10:01:05Z"},
        {"2026-01-01T10:00:00.5Z", seconds(25), std::nullopt, "2026-01-01T10:00:25.5Z"},
        {"2026-01-01T10:00:00Z", seconds(0), std::nullopt, "2026-01-01T10:00:00Z"},
    };
    for (const auto& c : cases) {
        std::optional<UtcTime> can_change;
        if (c.can_change_at) can_change = at(*c.can_change_at);
        EXPECT_EQ(next_rotation_at({c.interval, at(c.anchor)}, can_change), at(c.expected))
            << c.expected;
    }
}

TEST(NextRotation, AnIntervalTooLargeToRepresentMeansNever) {
    const auto anchor = at("2026-01-01T10:00:00Z");
    for (auto interval :
         {std::chrono::seconds(9'223'372'036'854'775LL), std::chrono::seconds::max(),
          std::chrono::seconds(400'000LL * 365 * 86400)}) {
        EXPECT_EQ(next_rotation_at({interval, anchor}, std::nullopt), UtcTime::max())
            << interval.count();
    }
}

} // namespace
} // namespace qm
