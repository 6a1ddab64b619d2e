/*
 * Finds running-key records and decides from an UnknownAddress's timestamps when a read is due,
 * when a look may start one, and when the loss counts as a dead upstream; each check only reads
 * the record.
 */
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

namespace {

// Whether `at` has come at `now`; a clock set back by more than `longest` holds nothing off.
bool has_come(UtcTime now, UtcTime at, std::chrono::seconds longest) {
    // Example: with longest 30s, a time 40s after now can only mean the clock went back, so the
    // wait counts as over instead of lasting 40s.
    return now >= at || at.since(now) > longest;
}

} // namespace

bool is_address_read_due(UtcTime now, const RunningKey& key) {
    if (!key.unknown_address || key.unknown_address->read) return false;
    return has_come(now, key.unknown_address->due, kLongestAddressRead);
}

bool may_look_up_address(UtcTime now, const RunningKey& key) {
    if (!key.unknown_address || key.unknown_address->read) return false;
    const auto& last = key.unknown_address->last_read;
    // With no earlier read, a look may start one at once; otherwise it must wait kFirstAddressRead
    // after the last, so a read at 10:00:00 allows the next at 10:00:02.
    return !last || has_come(now, last->plus(kFirstAddressRead), kFirstAddressRead);
}

bool is_unknown_address_dead(UtcTime now, const RunningKey& key) {
    if (!key.unknown_address || key.unknown_address->counted_dead) return false;
    // Measured from `since`, not from the last read, so repeated reads do not postpone counting it
    // dead.
    return has_come(now, key.unknown_address->since.plus(kUnknownAddressCountsDead),
                    kUnknownAddressCountsDead);
}

void clear_running_keys(RunningKeys& running) {
    running.clear();
}

} // namespace qm
