#pragma once
// One forwarder at its connection cap holds about 2048 descriptors (client and target per
// connection), more than the usual soft limit of 1024: start-up raises it.
#include <cstdint>
#include <system_error>

#include "util/result.hpp"

namespace qm {

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit in force.
Result<std::uint64_t, std::error_code> raise_open_file_limit();

} // namespace qm
