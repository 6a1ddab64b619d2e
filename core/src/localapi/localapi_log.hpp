#pragma once
// The local API's log records (server and desktop side) go to the "localapi" logger.
#include <spdlog/logger.h>

#include "logging/logging.hpp"

namespace qm {

inline spdlog::logger& localapi_log() {
    static spdlog::logger& logger = qm::logger("localapi");
    return logger;
}

} // namespace qm
