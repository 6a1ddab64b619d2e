/*
 * Formats a log record as one text line. civil splits a microsecond UTC time into a calendar date
 * and microseconds of day with std::chrono, and log_timestamp and log_date format that result.
 * format_log_line makes the message valid UTF-8, redacts it and escapes CR and LF. It then writes
 * the timestamp, a five-character level column and the message.
 */
#include "logging/log_line.hpp"

#include <chrono>
#include <fmt/format.h>

#include "redact/redact.hpp"
#include "util/utf8.hpp"

namespace qm {
namespace {

struct Civil {
    int year;
    unsigned month, day;
    long long micros_of_day;
};

Civil civil(UtcTime time) {
    using namespace std::chrono;
    const sys_time<microseconds> instant{microseconds(time.micros())};
    // floor rounds toward the past, so a time before the epoch still falls on its own day and the
    // time of day stays non-negative.
    const auto day = floor<days>(instant);
    const year_month_day ymd{day};
    return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), (instant - day).count()};
}

// Each name is padded to five characters so that messages line up. Any level not listed, critical
// included, prints as ERROR.
std::string_view level_column(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace:
        return "TRACE";
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return " INFO";
    case spdlog::level::warn:
        return " WARN";
    default:
        return "ERROR";
    }
}

void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
}

} // namespace

std::string log_timestamp(UtcTime time) {
    const Civil c = civil(time);
    const long long seconds = c.micros_of_day / 1'000'000;
    // For example, micros_of_day 86399123456 is 86399 seconds, which prints as 23:59:59.123456.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day,
                       seconds / 3600, seconds / 60 % 60, seconds % 60,
                       c.micros_of_day % 1'000'000);
}

std::string log_date(UtcTime time) {
    const Civil c = civil(time);
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string format_log_line(UtcTime time, spdlog::level::level_enum level,
                            std::string_view message) {
    const std::string redacted = redact_secrets(utf8_lossy(message));
    std::string line = log_timestamp(time);
    line += ' ';
    line += level_column(level);
    line += ' ';
    append_escaped(line, redacted);
    line += '\n';
    return line;
}

} // namespace qm
