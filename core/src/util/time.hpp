#pragma once
// UTC instants with microsecond precision over the whole range the service may send
// (year 1 to 9999; "never expires" dates included). Arithmetic saturates instead of overflowing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class UtcTime {
public:
    using Duration = std::chrono::microseconds;

    constexpr UtcTime() = default;
    // Clamped to [min(), max()] like the arithmetic below.
    static constexpr UtcTime from_micros(std::int64_t micros) {
        return UtcTime(micros < kMinMicros   ? kMinMicros
                       : micros > kMaxMicros ? kMaxMicros
                                             : micros);
    }
    static UtcTime from_unix_seconds(std::int64_t seconds);
    static UtcTime min();
    static UtcTime max();

    // RFC 3339 ("2026-12-14T16:07:18Z", "...+07:00", fractional seconds optional).
    // A space instead of "T" and a lowercase "t"/"z" are accepted, as RFC 3339 allows.
    static std::optional<UtcTime> parse_rfc3339(std::string_view text);
    // Always UTC with "+00:00"; fractional seconds only when non-zero (3 or 6 digits).
    std::string to_rfc3339() const;

    constexpr std::int64_t micros() const { return micros_; }
    std::int64_t unix_seconds() const; // rounded towards negative infinity

    // Saturating: the result is clamped to [min(), max()].
    UtcTime plus(Duration d) const;
    UtcTime minus(Duration d) const;
    UtcTime plus_seconds(std::int64_t s) const;
    // this - other (always representable: both lie within the year range).
    Duration since(UtcTime other) const;

    friend constexpr auto operator<=>(UtcTime, UtcTime) = default;

    // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999999Z in microseconds since 1970.
    static constexpr std::int64_t kMinMicros = -62'135'596'800'000'000;
    static constexpr std::int64_t kMaxMicros = 253'402'300'800'000'000 - 1;

private:
    constexpr explicit UtcTime(std::int64_t micros)
        : micros_(micros) {}
    std::int64_t micros_ = 0;
};

// The time source of everything that schedules: tests replace it so that timers need no sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual UtcTime now() const = 0;
};

class SystemClock final : public Clock {
public:
    UtcTime now() const override;
    static const SystemClock& instance();
};

class ManualClock final : public Clock {
public:
    explicit ManualClock(UtcTime start)
        : now_(start) {}
    UtcTime now() const override { return now_; }
    void set(UtcTime t) { now_ = t; }
    void advance(UtcTime::Duration d) { now_ = now_.plus(d); }

private:
    UtcTime now_;
};

// A time limit as a log line says it: "3 s", or "1500 ms" when not whole seconds.
std::string duration_text(std::chrono::milliseconds limit);

} // namespace qm
