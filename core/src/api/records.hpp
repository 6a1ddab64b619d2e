#pragma once
// The records read from the service's replies. Readers are lenient where the service is
// known to vary (numbers sent as strings, nulls) and strict where a value is required.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qm {

enum class KeyType : std::uint8_t { NORMAL = 0, VIP = 1, VIP_1H = 2 };

// Exactly "VIP" or "VIP_1H"; anything else (other case included) is NORMAL.
KeyType parse_key_type(const std::optional<std::string>& text);
std::string_view key_type_name(KeyType type);

struct KeyItem {
    std::int64_t id = 0;
    std::string proxy_key;
    std::optional<std::string> key_type;
    bool is_active = false;
    std::optional<std::string> expired_at;
    std::optional<std::string> created_at;
    std::optional<std::string> note;
    std::optional<std::string> current_proxy;
    std::optional<std::string> current_province;
    std::optional<std::string> proxy_expired_at;

    KeyType tier() const { return parse_key_type(key_type); }
};

struct ProxyInfo {
    std::optional<std::string> proxy;
    std::optional<bool> vip;
    std::optional<std::string> can_change_at;
    std::optional<std::string> province;
    std::optional<std::int64_t> province_id;
    std::optional<std::string> key_type;
    std::optional<std::string> message;
};

struct UserInfo {
    std::int64_t id = 0;
    std::optional<std::string> user_name;
    std::optional<std::string> email;
    std::optional<std::string> show_name;
    double balance = 0;
    std::optional<std::string> phone_number;
    std::optional<std::string> avatar;
    std::optional<std::string> payment_code;
    std::optional<std::string> created_at;
    std::optional<std::string> api_key;
};

struct PricingItem {
    std::optional<std::int64_t> id;
    std::string key_type;
    double duration = 0;
    double price = 0;
};

struct Province {
    std::int64_t id = 0;
    std::string name;
};

struct BankInfo {
    std::string bank_name;
    std::string bank_short_name;
    std::string account_number;
    std::string account_holder;
    bool is_maintenance = false;
};

struct DepositItem {
    std::int64_t id = 0;
    double amount = 0;
    std::optional<double> bonus_amount;
    std::optional<std::string> deposit_type;
    std::optional<std::string> status;
    std::optional<std::string> description;
    std::optional<std::string> created_at;
};

struct DepositPage {
    std::vector<DepositItem> data;
    Json meta; // the service's paging object, unchanged (null when absent)
};

// Readers: a reply that does not read fails with kind Parse and
// "Dữ liệu không hợp lệ: " followed by what did not match.
Result<KeyItem, ApiError> read_key_item(const Json& value);
Result<std::vector<KeyItem>, ApiError> read_key_list(const Json& value);
Result<ProxyInfo, ApiError> read_proxy_info(const Json& value);
Result<UserInfo, ApiError> read_user_info(const Json& value);
Result<std::vector<PricingItem>, ApiError> read_pricing_list(const Json& value);
Result<std::vector<Province>, ApiError> read_province_list(const Json& value);
Result<BankInfo, ApiError> read_bank_info(const Json& value);
Result<DepositPage, ApiError> read_deposit_page(const Json& value);

// The records as the user interface receives them (camelCase members in a fixed order, null for
// none; amounts as floating JSON numbers, null when not finite). The user's own API key is left
// out: it is never shown or passed on.
OrderedJson to_json(const KeyItem& v);
OrderedJson to_json(const ProxyInfo& v);
OrderedJson to_json(const UserInfo& v);
OrderedJson to_json(const PricingItem& v);
OrderedJson to_json(const Province& v);
OrderedJson to_json(const BankInfo& v);
OrderedJson to_json(const DepositItem& v);
OrderedJson to_json(const DepositPage& v);

} // namespace qm
