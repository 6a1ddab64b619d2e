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

void clear_running_keys(RunningKeys& running) {
    running.clear();
}

} // namespace qm
