/*
 * Checks strict semantic-version parsing, which needs exactly three numeric parts, no leading
 * zeros, no surrounding text, ASCII identifiers and values within 64 bits, and checks precedence,
 * where build metadata counts for equality but not for ordering.
 */
#include <gtest/gtest.h>

#include "util/semver.hpp"

namespace qm {
namespace {

TEST(SemVer, StrictReading) {
    // The last good major is the largest 64-bit unsigned value; one more is refused below.
    for (const char* good : {"0.2.0", "10.20.30", "1.0.0-alpha.1", "1.0.0+20130313144700",
                             "1.0.0-x-y-z.--+001", "18446744073709551615.0.0"})
        EXPECT_TRUE(parse_semver(good)) << good;
    for (const char* bad : {"", "0.2", "0.2.0.1", "v0.2.0", " 0.2.0", "0.2.0 ", "01.2.0",
                            "0.2.0-", "0.2.0-01", "0.2.0+", "0.2.0-a..b", "0.2.0-ä",
                            "18446744073709551616.0.0", "0.-2.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    EXPECT_EQ(*parse_semver("1.2.3-a.1+b.2"),
              (SemVer{1, 2, 3, {"a", "1"}, {"b", "2"}}));
    EXPECT_NE(*parse_semver("1.2.3+b"), *parse_semver("1.2.3"));
}

TEST(SemVer, Precedence) {
    struct Case {
        const char *a, *b;
        int order;
    };
    const Case cases[] = {
        {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-alpha.beta", "1.0.0-beta", -1}, {"1.0.0-beta", "1.0.0-beta.2", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-beta.11", "1.0.0-rc.1", -1},
        {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0", "1.0.0+build", 0}, {"2.0.0", "10.0.0", -1},
    };
    for (const auto& c : cases) {
        auto order = semver_precedence(*parse_semver(c.a), *parse_semver(c.b));
        // Only the sign of semver_precedence matters, so it is folded to -1, 0 or 1 first; 2.0.0
        // against 10.0.0 compares numerically and gives -1.
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " " << c.b;
    }
}

} // namespace
} // namespace qm
