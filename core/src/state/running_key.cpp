#include "state/running_key.hpp"

namespace qm {

RunningKey* find_running_key(RunningKeys& running, std::int64_t id) {
    auto it = running.find(id);
    return it == running.end() ? nullptr : &it->second;
}

const RunningKey* find_running_key(const RunningKeys& running, std::int64_t id) {
    auto it = running.find(id);
    return it == running.end() ? nullptr : &it->second;
}

bool is_address_read_due(UtcTime now, const RunningKey& key) {
    if (!key.unknown_address || key.unknown_address->reading) return false;
    const UtcTime due = key.unknown_address->due;
    // A clock set back holds the reads off no longer than the longest wait.
    return now >= due || due.since(now) > kLongestAddressRead;
}

void clear_running_keys(RunningKeys& running) {
    running.clear();
}

} // namespace qm
