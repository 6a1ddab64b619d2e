#pragma once
// The state's log records go to the "state" logger.
#include <spdlog/logger.h>

#include "logging/logging.hpp"

namespace qm {

inline spdlog::logger& state_log() {
    static spdlog::logger& logger = qm::logger("state");
    return logger;
}

} // namespace qm
