#pragma once
// One log record as one line of a log file:
//   2024-01-31T23:59:59.123456Z  INFO message
#include <spdlog/common.h>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace qm {

// The message is decoded lossily (invalid UTF-8 becomes U+FFFD), passed through
// `redact_secrets`, and a CR or LF in it is written as "\r" or "\n", so that text from outside
// can never start a record of its own. Ends with a line feed.
std::string format_log_line(UtcTime time, spdlog::level::level_enum level,
                            std::string_view message);

// "2024-01-31T23:59:59.123456Z".
std::string log_timestamp(UtcTime time);

// "2024-01-31": the UTC day a record belongs to.
std::string log_date(UtcTime time);

} // namespace qm
