/*
 * Keeps UTC instants as signed microseconds since 1970, within the years 1 to 9999, and converts
 * them to and from RFC 3339 text and Unix seconds. A result that would leave that range, through
 * overflow or out-of-range input, is clamped to min() or max() instead of wrapping. Civil dates
 * convert through day counts since 1970, with floor division for times before 1970.
 */
#include "util/time.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace qm {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so the leap day ends a year; for 1970-01-01 the year becomes 1969,
    // the era 4, and the result 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// Inverse of days_from_civil: 0 gives 1970-01-01 and -1 gives 1969-12-31.
constexpr Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr std::int64_t kMinMicros = UtcTime::kMinMicros;
constexpr std::int64_t kMaxMicros = UtcTime::kMaxMicros;
// Pins the range to 0001-01-01T00:00:00 through the last microsecond of 9999-12-31.
static_assert(kMinMicros == days_from_civil(1, 1, 1) * kSecondsPerDay * kMicrosPerSecond);
static_assert(kMaxMicros ==
              (days_from_civil(9999, 12, 31) + 1) * kSecondsPerDay * kMicrosPerSecond - 1);

std::int64_t clamp_micros(std::int64_t v) {
    return std::clamp(v, kMinMicros, kMaxMicros);
}

bool is_leap(std::int64_t y) {
    // 2000 is a leap year, 1900 is not.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
    // On failure neither pos nor out changes; "2a" read with n = 2 fails.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

} // namespace

UtcTime UtcTime::from_unix_seconds(std::int64_t seconds) {
    // Clamping the seconds first keeps the multiplication from overflowing, roughly 292,000 years
    // out; clamp_micros then narrows the result to the year range.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kMicrosPerSecond;
    return UtcTime(clamp_micros(std::clamp(seconds, -kLimit, kLimit) * kMicrosPerSecond));
}

UtcTime UtcTime::min() {
    return UtcTime(kMinMicros);
}
UtcTime UtcTime::max() {
    return UtcTime(kMaxMicros);
}

std::optional<UtcTime> UtcTime::parse_rfc3339(std::string_view s) {
    std::size_t pos = 0;
    int year, month, day, hour, minute, second;
    if (!read_digits(s, pos, 4, year) || !expect(s, pos, '-') || !read_digits(s, pos, 2, month) ||
        !expect(s, pos, '-') || !read_digits(s, pos, 2, day))
        return std::nullopt;
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, minute) ||
        !expect(s, pos, ':') || !read_digits(s, pos, 2, second))
        return std::nullopt;
    // Second 60 is accepted for a leap second, and the arithmetic below moves it to the first
    // second of the next minute; February 29 passes only in leap years.
    if (year < 1 || month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) ||
        hour > 23 || minute > 59 || second > 60)
        return std::nullopt;

    std::int64_t fraction_micros = 0;
    bool remainder = false;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        std::int64_t scale = 100'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Only the first 6 digits count: ".1234567" reads 123456, and its nonzero seventh
            // digit rounds it up to 123457.
            if (digits < 6) {
                fraction_micros += (s[pos] - '0') * scale;
                scale /= 10;
            } else if (s[pos] != '0') {
                remainder = true;
            }
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        // Up, not down: a time the service allows must not be read as a moment before it.
        if (remainder) ++fraction_micros;
    }

    std::int64_t offset_seconds = 0;
    // A 'Z' or a numeric offset is required; text with neither is refused.
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // "+02:00" gives 7200, which is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
        offset_seconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    const std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t seconds =
        days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
    // The offset can push a time past the range, as with 0001-01-01T00:00:00+01:00, which is
    // clamped to min().
    return UtcTime(clamp_micros(seconds * kMicrosPerSecond + fraction_micros));
}

std::string UtcTime::to_rfc3339() const {
    std::int64_t seconds = micros_ / kMicrosPerSecond;
    std::int64_t frac = micros_ % kMicrosPerSecond;
    // Floor division: -1 microsecond becomes second -1 with fraction 999999, then day -1, written
    // as 1969-12-31T23:59:59.999999+00:00.
    if (frac < 0) {
        frac += kMicrosPerSecond;
        --seconds;
    }
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t rem = seconds % kSecondsPerDay;
    if (rem < 0) {
        rem += kSecondsPerDay;
        --days;
    }
    const Civil c = civil_from_days(days);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                  rem / 3600, rem / 60 % 60, rem % 60);
    if (frac != 0) {
        // Whole milliseconds get three digits, as ".500", and anything else gets six, as
        // ".123456"; a zero fraction writes none.
        if (frac % 1000 == 0)
            out += fmt::format(".{:03}", frac / 1000);
        else
            out += fmt::format(".{:06}", frac);
    }
    out += "+00:00";
    return out;
}

std::int64_t UtcTime::unix_seconds() const {
    std::int64_t s = micros_ / kMicrosPerSecond;
    // Rounds toward negative infinity, so -1 microsecond is second -1, not 0.
    if (micros_ % kMicrosPerSecond < 0) --s;
    return s;
}

UtcTime UtcTime::plus(Duration d) const {
    std::int64_t r;
    // On overflow the sign of d picks the bound; otherwise the sum is still clamped to the year
    // range.
    if (__builtin_add_overflow(micros_, d.count(), &r)) return d.count() > 0 ? max() : min();
    return UtcTime(clamp_micros(r));
}

UtcTime UtcTime::minus(Duration d) const {
    std::int64_t r;
    if (__builtin_sub_overflow(micros_, d.count(), &r)) return d.count() > 0 ? min() : max();
    return UtcTime(clamp_micros(r));
}

UtcTime UtcTime::plus_seconds(std::int64_t s) const {
    std::int64_t micros;
    // Seconds too many to express in microseconds go straight to the bound matching their sign.
    if (__builtin_mul_overflow(s, kMicrosPerSecond, &micros)) return s > 0 ? max() : min();
    return plus(Duration(micros));
}

UtcTime::Duration UtcTime::since(UtcTime other) const {
    // Both lie within the year range, so the difference always fits.
    return Duration(micros_ - other.micros_);
}

UtcTime SystemClock::now() const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return UtcTime::from_micros(us.count());
}

const SystemClock& SystemClock::instance() {
    // A function-local static, built once on the first call, with initialization that is
    // thread-safe by the language rules.
    static const SystemClock clock;
    return clock;
}

std::string duration_text(std::chrono::milliseconds limit) {
    // 2000 ms reads "2 s", while 1500 ms reads "1500 ms".
    return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                     : std::to_string(limit.count()) + " ms";
}

} // namespace qm
