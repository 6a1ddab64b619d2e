#pragma once
// What the state keeps for a key whose local port is open. Dropping the record stops the key's
// forwarder and closes its port.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "forwarder/forwarder.hpp"
#include "rotation/next_rotation.hpp"
#include "util/once_signal.hpp"
#include "util/time.hpp"

namespace qm {

// The pace at which an unknown address is asked for: the first read this long after the one that
// failed, each wait twice the one before, at most the longest. A short loss of the service is over
// within seconds; a long one costs it one request per key every half minute. Whoever else asks
// (a script, the window) joins the read under way, or starts one only this long after the last.
inline constexpr std::chrono::seconds kFirstAddressRead{2};
inline constexpr std::chrono::seconds kLongestAddressRead{30};
// How long a look at a key waits for the read of its address before answering what is known.
inline constexpr std::chrono::seconds kAddressLookLimit{3};
// An address unknown this long counts as an upstream that stopped answering: the machine's web is
// not left on a port that refuses everything.
inline constexpr std::chrono::seconds kUnknownAddressCountsDead{5};

// The key's address is not known: a change whose answer was lost may have moved it, or a start
// could not read it. The key relays through no upstream until the service tells one.
struct UnknownAddress {
    UtcTime since;                    // when it became unknown
    UtcTime due;                      // when the next read may go out
    std::chrono::seconds wait{0};     // the wait before `due`; the next one is twice as long
    std::uint64_t sign_in = 0;        // the sign-in it was lost under: another one asks no more
    std::uint64_t list_ticket = 0;    // a key list asked for after this ticket may tell the address
    std::optional<UtcTime> last_read; // when the last read went out
    std::shared_ptr<OnceSignal> read; // set while a read is under way, for others to wait on
    bool counted_dead = false;        // the monitor has handled it as a dead upstream
    bool holds_changing = false;      // a lost change: the key stays changing until it is known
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
    // Set, the key relays through no upstream until the service answers; after a lost change it
    // stays changing until then too.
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

// Whether the unknown address of `key` is to be asked for at `now` by the monitor's pace.
bool is_address_read_due(UtcTime now, const RunningKey& key);
// Whether a look at `key` at `now` may start a read of its unknown address: none under way, and
// none went out within kFirstAddressRead.
bool may_look_up_address(UtcTime now, const RunningKey& key);
// Whether the unknown address of `key` has lasted long enough at `now` to count as a dead
// upstream, and has not been counted yet.
bool is_unknown_address_dead(UtcTime now, const RunningKey& key);

// Empties a map the caller holds locked; each dropped record stops its forwarder.
void clear_running_keys(RunningKeys& running);

} // namespace qm
