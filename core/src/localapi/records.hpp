#pragma once
// What the local API answers about the application: its status and the script's view of a key.
// Members keep a fixed order; a member without a value is written null, never left out.
#include <cstdint>
#include <optional>
#include <string>

#include "api/records.hpp"
#include "forwarder/stats.hpp"
#include "util/json.hpp"

namespace qm::localapi {

struct SystemProxyStatus {
    bool supported = true;
    bool enabled = false;
    std::optional<std::int64_t> key_id;
    std::optional<std::uint16_t> port;
};

struct AppStatus {
    std::string app = "Quillmark Desktop";
    std::string version;
    std::string os;
    std::uint32_t api_version = 1;
    bool logged_in = false;
    std::optional<std::string> login_kind;
    std::uint64_t running_keys = 0;
    std::uint16_t port_start = 21001;
    std::uint16_t port_end = 22000;
    bool purchases_allowed = false;
    SystemProxyStatus system_proxy;
};

// The last port of the key range that starts at `port_start`: 999 above it, at most 65535.
std::uint16_t port_end_for(std::uint16_t port_start);

struct Key {
    std::int64_t id = 0;
    std::string key_type = "NORMAL";
    std::string masked_key;
    std::optional<std::string> note;
    bool is_active = false;
    bool expired = false;
    std::optional<std::string> expired_at;
    std::optional<std::string> created_at;
    bool running = false;
    std::optional<std::uint16_t> port;
    std::optional<std::string> http_proxy;
    std::optional<std::string> socks5_proxy;
    bool system_proxy = false;
    std::optional<std::string> upstream;
    bool upstream_unknown = false;
    std::optional<std::string> public_ip;
    bool checking_ip = false;
    std::optional<std::string> province;
    std::optional<std::string> can_change_at;
    std::uint64_t change_wait_seconds = 0;
    bool changing = false;
    std::optional<std::uint64_t> auto_rotate_seconds;
    std::optional<std::string> next_auto_change_at;
    std::optional<ForwarderStats> stats;
};

OrderedJson to_json(const SystemProxyStatus& value);
OrderedJson to_json(const AppStatus& value);
OrderedJson to_json(const Key& value);
// Service records in the local API's member order (floats keep a fractional part).
OrderedJson pricing_json(const PricingItem& item);
OrderedJson province_json(const Province& province);
OrderedJson deposit_json(const DepositItem& item);

// The account as scripts see it: the user without `apiKey`; the balance always a float.
OrderedJson account_json(const UserInfo& user);

} // namespace qm::localapi
