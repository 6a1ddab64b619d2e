/*
 * Raises the soft RLIMIT_NOFILE to the hard limit when it is lower, and reports the soft limit
 * then in force; an errno from either call becomes the error.
 */
#include "forwarder/fd_limit.hpp"

#include <cerrno>
#include <sys/resource.h>

namespace qm {

Result<std::uint64_t, std::error_code> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return unexpected(std::error_code(errno, std::system_category()));
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return unexpected(std::error_code(errno, std::system_category()));
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

} // namespace qm
