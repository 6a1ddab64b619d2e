#pragma once
// What the state keeps for a key whose local port is open. Dropping the record stops the key's
// forwarder and closes its port.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "forwarder/forwarder.hpp"
#include "rotation/next_rotation.hpp"
#include "util/time.hpp"

namespace qm {

// The pace at which an address a lost change left unknown is asked for: the first read this long
// after the one that failed, each wait twice the one before, at most the longest. A short loss of
// the service is over within seconds; a long one costs it one request per key every half minute.
inline constexpr std::chrono::seconds kFirstAddressRead{2};
inline constexpr std::chrono::seconds kLongestAddressRead{30};

// A change whose answer was lost may have moved the key, and its address could not be read since.
struct UnknownAddress {
    UtcTime due;               // when the next read may go out
    std::chrono::seconds wait; // the wait before `due`; the next one is twice as long
    std::uint64_t sign_in = 0; // the sign-in it was lost under: another one asks no more
    bool reading = false;      // a read is under way
};

struct RunningKey {
    RunningKey(std::string proxy_key_, KeyType key_type_, ForwarderHandle forwarder_)
        : proxy_key(std::move(proxy_key_))
        , forwarder(std::move(forwarder_))
        , key_type(key_type_) {}

    std::string proxy_key;               // sent to the service as `proxy_key`
    std::optional<std::string> upstream; // exactly as the service gave it
    std::optional<std::string> public_ip;
    std::optional<std::string> province;
    std::optional<AutoRotate> auto_rotate;
    ForwarderHandle forwarder;
    std::optional<UtcTime> can_change_at;
    std::uint32_t handled_failures = 0; // failure count the monitor last acted on
    bool checking_ip = false;
    bool changing = false;
    // Set, the key relays through no upstream and stays changing until the service answers.
    std::optional<UnknownAddress> unknown_address;
    KeyType key_type = KeyType::NORMAL;

    // Which connect made this record: work begun for an earlier record of the same key (an IP
    // change outliving a disconnect and reconnect) leaves this one alone.
    std::uint64_t instance = 0;
    // Bumped whenever the upstream changes: an IP check of an older upstream drops its result.
    std::uint64_t upstream_generation = 0;
};

using RunningKeys = std::map<std::int64_t, RunningKey>;

// The record of `id` in a map the caller holds locked, or null.
RunningKey* find_running_key(RunningKeys& running, std::int64_t id);
const RunningKey* find_running_key(const RunningKeys& running, std::int64_t id);

// Whether the unknown address of `key` is to be asked for at `now`.
bool is_address_read_due(UtcTime now, const RunningKey& key);

// Empties a map the caller holds locked; each dropped record stops its forwarder.
void clear_running_keys(RunningKeys& running);

} // namespace qm
