/*
 * Turns the local API's status, key, account and service records into JSON objects, one function
 * per record type. Each function builds an object member by member, in the order the header fixes.
 * Optional fields go through or_null, and a missing stats record is written as an explicit null,
 * so no member is left out. The AppStatus object nests the system-proxy object by calling the
 * SystemProxyStatus overload. port_end_for computes the last port of a key range and keeps it
 * inside the 16-bit port space.
 */
#include "localapi/records.hpp"

namespace qm::localapi {

std::uint16_t port_end_for(std::uint16_t port_start) {
    // The sum is computed in 32 bits so it can pass 65535 before the clamp: 21001 gives 22000,
    // while 65000 gives 65999, which is clamped to 65535.
    const std::uint32_t end = std::uint32_t{port_start} + 999;
    return static_cast<std::uint16_t>(end > 65535 ? 65535 : end);
}

OrderedJson to_json(const SystemProxyStatus& value) {
    OrderedJson out = OrderedJson::object();
    out["supported"] = value.supported;
    out["enabled"] = value.enabled;
    out["keyId"] = or_null(value.key_id);
    out["port"] = or_null(value.port);
    return out;
}

OrderedJson to_json(const AppStatus& value) {
    OrderedJson out = OrderedJson::object();
    out["app"] = value.app;
    out["version"] = value.version;
    out["os"] = value.os;
    out["apiVersion"] = value.api_version;
    out["loggedIn"] = value.logged_in;
    out["loginKind"] = or_null(value.login_kind);
    out["runningKeys"] = value.running_keys;
    out["portStart"] = value.port_start;
    out["portEnd"] = value.port_end;
    out["purchasesAllowed"] = value.purchases_allowed;
    // Reuses the SystemProxyStatus overload above, so the nested object has the same members as
    // the standalone system-proxy answer.
    out["systemProxy"] = to_json(value.system_proxy);
    return out;
}

OrderedJson to_json(const Key& value) {
    OrderedJson out = OrderedJson::object();
    out["id"] = value.id;
    out["keyType"] = value.key_type;
    out["maskedKey"] = value.masked_key;
    out["note"] = or_null(value.note);
    out["isActive"] = value.is_active;
    out["expired"] = value.expired;
    out["expiredAt"] = or_null(value.expired_at);
    out["createdAt"] = or_null(value.created_at);
    out["running"] = value.running;
    out["port"] = or_null(value.port);
    out["httpProxy"] = or_null(value.http_proxy);
    out["socks5Proxy"] = or_null(value.socks5_proxy);
    out["systemProxy"] = value.system_proxy;
    out["upstream"] = or_null(value.upstream);
    out["upstreamUnknown"] = value.upstream_unknown;
    out["publicIp"] = or_null(value.public_ip);
    out["checkingIp"] = value.checking_ip;
    out["province"] = or_null(value.province);
    out["canChangeAt"] = or_null(value.can_change_at);
    out["changeWaitSeconds"] = value.change_wait_seconds;
    out["changing"] = value.changing;
    out["autoRotateSeconds"] = or_null(value.auto_rotate_seconds);
    out["nextAutoChangeAt"] = or_null(value.next_auto_change_at);
    // Qualified with qm:: so the call picks the outer overload for ForwarderStats, not one of the
    // localapi overloads declared here. An empty stats optional is written as an explicit null.
    out["stats"] = value.stats ? qm::to_json(*value.stats) : OrderedJson(nullptr);
    return out;
}

OrderedJson pricing_json(const PricingItem& item) {
    OrderedJson out = OrderedJson::object();
    // The id is optional here while province and deposit ids are written directly, so a pricing
    // item without an id still yields an "id" member, holding null.
    out["id"] = or_null(item.id);
    out["keyType"] = item.key_type;
    out["duration"] = item.duration;
    out["price"] = item.price;
    return out;
}

OrderedJson province_json(const Province& province) {
    OrderedJson out = OrderedJson::object();
    out["id"] = province.id;
    out["name"] = province.name;
    return out;
}

OrderedJson deposit_json(const DepositItem& item) {
    OrderedJson out = OrderedJson::object();
    out["id"] = item.id;
    out["amount"] = item.amount;
    out["bonusAmount"] = or_null(item.bonus_amount);
    out["depositType"] = or_null(item.deposit_type);
    out["status"] = or_null(item.status);
    out["description"] = or_null(item.description);
    out["createdAt"] = or_null(item.created_at);
    return out;
}

OrderedJson account_json(const UserInfo& user) {
    OrderedJson out = OrderedJson::object();
    // Only the members assigned below are written, so any other member of UserInfo never reaches a
    // script unless a line is added here.
    out["id"] = user.id;
    out["userName"] = or_null(user.user_name);
    out["email"] = or_null(user.email);
    out["showName"] = or_null(user.show_name);
    out["balance"] = user.balance; // nlohmann writes 186300.0, and null when not finite
    out["phoneNumber"] = or_null(user.phone_number);
    out["avatar"] = or_null(user.avatar);
    out["paymentCode"] = or_null(user.payment_code);
    out["createdAt"] = or_null(user.created_at);
    return out;
}

} // namespace qm::localapi
