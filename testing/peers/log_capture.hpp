/*
 * Attaches a 512-entry ring-buffer sink to one named logger and lowers its level to debug for as
 * long as the object lives, so a test can read back what was logged. The destructor removes the
 * sink and puts back the level saved at construction.
 */
#pragma once
#include <algorithm>
#include <memory>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace qm::testing {

// The records of one logger (by default "state") while the capture lives.
class LogCapture {
public:
    explicit LogCapture(std::string_view target = "state")
        : log_(qm::logger(target))
        , sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
        auto& log = log_;
        previous_ = log.level();
        log.sinks().push_back(sink_);
        log.set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto& log = log_;
        auto& sinks = log.sinks();
        // The sink is found by pointer equality, so only this capture's sink is removed. The cast
        // is needed because the logger's vector holds base-class sink pointers.
        std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
        log.set_level(previous_);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // Only the raw message text is kept, without level or time. Past 512 messages, the oldest
        // are gone.
        for (const auto& m : sink_->last_raw())
            out.emplace_back(m.payload.begin(), m.payload.end());
        return out;
    }
    bool has(const std::string& line) const {
        const auto all = lines();
        return std::ranges::find(all, line) != all.end();
    }

private:
    spdlog::logger& log_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum previous_;
};

} // namespace qm::testing
