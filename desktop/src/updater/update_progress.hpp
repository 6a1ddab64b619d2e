#pragma once
// Download progress as the page is told it: `update-progress` with `UpdateProgress`, at most one
// event per 120 ms while the bytes arrive.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "util/json.hpp"

namespace qm::updater {

inline constexpr std::chrono::nanoseconds kProgressInterval = std::chrono::milliseconds(120);

// `UpdateProgress`: downloaded, then total (null when the server gave no length).
OrderedJson update_progress_json(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Lets the first chunk's event through and then one per interval. Used from one thread.
class ProgressThrottle {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    explicit ProgressThrottle(Now now = &std::chrono::steady_clock::now);

    // Whether an event is due now; when it is, now becomes the time of the last one.
    bool due();

private:
    Now now_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

} // namespace qm::updater
