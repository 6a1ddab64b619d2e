/*
 * Builds the progress event's body and limits how often one is sent.
 */
#include "updater/update_progress.hpp"

namespace qm::updater {

OrderedJson update_progress_json(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    OrderedJson out = OrderedJson::object();
    out["downloaded"] = downloaded;
    // An unknown length is sent as null, not as zero.
    out["total"] = total ? OrderedJson(*total) : OrderedJson(nullptr);
    return out;
}

ProgressThrottle::ProgressThrottle(Now now)
    : now_(std::move(now)) {}

bool ProgressThrottle::due() {
    const auto now = now_();
    // The first call always passes; later calls pass only at least one interval after the last
    // pass. Calls at 0, 50 and 130 ms give true, false, true.
    if (last_ && now - *last_ < kProgressInterval) return false;
    last_ = now;
    return true;
}

} // namespace qm::updater
