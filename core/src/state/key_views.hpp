#pragma once
// The two views of keys the program shows: a row of the key table, and one key's runtime status.
#include <cstdint>
#include <optional>
#include <string>

#include "api/records.hpp"
#include "forwarder/stats.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace qm {

struct KeyView {
    std::int64_t id = 0;
    std::string key_type; // the service's text as sent; "NORMAL" when absent
    std::string masked_key;
    bool is_active = false;
    std::optional<std::string> expired_at;
    std::optional<std::string> created_at;
    std::optional<std::string> note;
    std::optional<std::string> current_ip;
    std::optional<std::string> current_province;
    std::optional<std::uint16_t> port;
    bool connected = false;
    bool system_proxy = false; // holds the system proxy, running or not

    friend bool operator==(const KeyView&, const KeyView&) = default;
};

struct KeyStatus {
    std::int64_t key_id = 0;
    KeyType key_type = KeyType::NORMAL;
    bool connected = false;
    std::optional<std::uint16_t> port;
    std::optional<std::string> upstream;
    // A lost change's address not read since: `upstream` is none, not the one from before.
    bool upstream_unknown = false;
    std::optional<std::string> public_ip;
    bool checking_ip = false;
    std::optional<std::string> province;
    std::optional<UtcTime> can_change_at;
    std::uint64_t change_wait_secs = 0;
    bool changing = false;
    std::optional<std::uint64_t> auto_rotate_secs;
    std::optional<UtcTime> next_auto_change_at;
    bool system_proxy = false; // running and holding the system proxy
    std::optional<std::string> expired_at;
    std::optional<ForwarderStats> stats;

    friend bool operator==(const KeyStatus&, const KeyStatus&) = default;
};

// Members in the order the page and the local API expect, every one present (null for none).
OrderedJson to_json(const KeyView& view);
OrderedJson to_json(const KeyStatus& status);

// Active, and not expired at `now`: an `expiredAt` absent or unreadable counts as never.
bool usable(const KeyItem& key, UtcTime now);

} // namespace qm
