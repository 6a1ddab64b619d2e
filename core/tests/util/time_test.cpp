/*
 * Checks UtcTime's RFC 3339 reading and writing, its saturating arithmetic and conversions, and
 * that ManualClock moves only on advance. Times are microsecond counts held between year 1 and
 * year 9999. Text is always written in UTC as +00:00, with a fraction of three or six digits only
 * when one is present, and every written text reads back to an equal time.
 */
#include <gtest/gtest.h>

#include "util/time.hpp"

namespace qm {
namespace {

TEST(UtcTime, ParsesAndWritesRfc3339) {
    struct Case {
        const char* input;
        const char* written;
    };
    // Offsets are subtracted to reach UTC: 23:30 at +07:00 becomes 16:30, and 20:00 at -05:30
    // becomes 01:30 the next day, carrying into the next year. Lowercase t and z and a space
    // separator are accepted too.
    const Case cases[] = {
        {"2026-12-14T16:07:18Z", "2026-12-14T16:07:18+00:00"},
        {"2026-12-14T23:30:00+07:00", "2026-12-14T16:30:00+00:00"},
        {"2026-12-31T20:00:00-05:30", "2027-01-01T01:30:00+00:00"},
        {"2026-12-14t16:07:18.5z", "2026-12-14T16:07:18.500+00:00"},
        // Past microseconds a remainder rounds up, never to a moment before the one written.
        {"2026-12-14 16:07:18.123456789Z", "2026-12-14T16:07:18.123457+00:00"},
        {"2026-12-14T16:07:18.123456000Z", "2026-12-14T16:07:18.123456+00:00"},
        {"2026-12-14T16:07:18.1234560000001Z", "2026-12-14T16:07:18.123457+00:00"},
        {"2026-12-14T16:07:59.9999991Z", "2026-12-14T16:08:00+00:00"},
        {"1969-12-31T23:59:59.0000001Z", "1969-12-31T23:59:59.000001+00:00"},
        {"9999-12-31T23:59:59.9999999Z", "9999-12-31T23:59:59.999999+00:00"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00"},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
        {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999+00:00"},
        {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
        {"1969-12-31T23:59:59.250Z", "1969-12-31T23:59:59.250+00:00"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
        // An offset that would carry past the range saturates at its end.
        {"9999-12-31T23:59:59-01:00", "9999-12-31T23:59:59.999999+00:00"},
    };
    for (const auto& c : cases) {
        const auto t = UtcTime::parse_rfc3339(c.input);
        ASSERT_TRUE(t) << c.input;
        EXPECT_EQ(t->to_rfc3339(), c.written) << c.input;
        // Reading the written text back must give an equal time, which holds because parsing
        // already rounded to whole microseconds.
        EXPECT_EQ(UtcTime::parse_rfc3339(t->to_rfc3339()), t) << c.input;
    }
}

TEST(UtcTime, RefusesMalformedTexts) {
    // Refused inputs include a missing time or offset, impossible dates such as a leap day in a
    // non-leap year, hour 24, an empty fraction, an offset without a colon, trailing text, year
    // zero, a sign before the year, and non-ASCII digits.
    for (const char* bad : {"", "2026-12-14", "2026-12-14T16:07:18", "2026-13-01T00:00:00Z",
                            "2025-02-29T00:00:00Z", "2026-12-14T24:00:00Z", "2026-12-14T16:07:18.Z",
                            "2026-12-14T16:07:18+0700", "2026-12-14T16:07:18Zjunk",
                            "0000-01-01T00:00:00Z", "+2026-12-14T16:07:18Z", "２０２６-12-14T00:00:00Z"})
        EXPECT_FALSE(UtcTime::parse_rfc3339(bad)) << bad;
}

// Arithmetic and conversions clamp to min() and max() instead of overflowing.
TEST(UtcTime, ArithmeticSaturates) {
    const auto never = *UtcTime::parse_rfc3339("9999-12-31T23:59:59Z");
    EXPECT_EQ(never.plus_seconds(3600), UtcTime::max());
    EXPECT_EQ(never.plus(UtcTime::Duration::max()), UtcTime::max());
    EXPECT_EQ(UtcTime::min().minus(std::chrono::hours(1)), UtcTime::min());
    EXPECT_EQ(UtcTime::from_unix_seconds(INT64_MAX), UtcTime::max());
    EXPECT_EQ(UtcTime::from_unix_seconds(INT64_MIN), UtcTime::min());
    EXPECT_GT(UtcTime::max().since(UtcTime::min()).count(), 0);
    const auto t = UtcTime::from_unix_seconds(1'800'000'000);
    EXPECT_EQ(t.plus_seconds(90).unix_seconds(), 1'800'000'090);
    // One microsecond before the epoch reports -1 unix seconds, so the conversion rounds toward
    // the earlier second, not toward zero.
    EXPECT_EQ(UtcTime::from_micros(-1).unix_seconds(), -1);
    // Raw microsecond counts are held to the year range too, so every time can be written
    // and read back and `since` cannot overflow.
    EXPECT_EQ(UtcTime::from_micros(INT64_MAX), UtcTime::max());
    EXPECT_EQ(UtcTime::from_micros(INT64_MIN), UtcTime::min());
    EXPECT_EQ(UtcTime::from_micros(INT64_MAX).to_rfc3339(), "9999-12-31T23:59:59.999999+00:00");
}

TEST(ManualClock, MovesOnlyWhenTold) {
    ManualClock clock(UtcTime::from_unix_seconds(100));
    const Clock& c = clock;
    EXPECT_EQ(c.now().unix_seconds(), 100);
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(c.now().unix_seconds(), 105);
}

} // namespace
} // namespace qm
