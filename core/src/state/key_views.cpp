/*
 * Turns the key-table row and the per-key status into JSON objects whose members come in a fixed
 * order, with null for any empty optional, and decides whether a key may be used at a given
 * instant. Status times are UtcTime values written as RFC 3339 text through a local helper, while
 * the key's own expiry and creation fields are already text and pass through unchanged.
 */
#include "state/key_views.hpp"

namespace qm {
namespace {

// An empty time becomes JSON null, not a missing member, so every status object has the same
// members.
OrderedJson time_or_null(const std::optional<UtcTime>& t) {
    return t ? OrderedJson(t->to_rfc3339()) : OrderedJson(nullptr);
}

} // namespace

OrderedJson to_json(const KeyView& v) {
    OrderedJson out = OrderedJson::object();
    out["id"] = v.id;
    out["keyType"] = v.key_type;
    out["maskedKey"] = v.masked_key;
    out["isActive"] = v.is_active;
    out["expiredAt"] = or_null(v.expired_at);
    out["createdAt"] = or_null(v.created_at);
    out["note"] = or_null(v.note);
    out["currentIp"] = or_null(v.current_ip);
    out["currentProvince"] = or_null(v.current_province);
    out["port"] = or_null(v.port);
    out["connected"] = v.connected;
    out["systemProxy"] = v.system_proxy;
    return out;
}

OrderedJson to_json(const KeyStatus& s) {
    OrderedJson out = OrderedJson::object();
    out["keyId"] = s.key_id;
    out["keyType"] = key_type_name(s.key_type);
    out["connected"] = s.connected;
    out["port"] = or_null(s.port);
    out["upstream"] = or_null(s.upstream);
    out["upstreamUnknown"] = s.upstream_unknown;
    out["publicIp"] = or_null(s.public_ip);
    out["checkingIp"] = s.checking_ip;
    out["province"] = or_null(s.province);
    out["canChangeAt"] = time_or_null(s.can_change_at);
    out["changeWaitSecs"] = s.change_wait_secs;
    out["changing"] = s.changing;
    out["autoRotateSecs"] = or_null(s.auto_rotate_secs);
    out["nextAutoChangeAt"] = time_or_null(s.next_auto_change_at);
    out["systemProxy"] = s.system_proxy;
    out["expiredAt"] = or_null(s.expired_at);
    // Only a running key's status carries traffic counters; a stopped key's status writes null
    // here.
    out["stats"] = s.stats ? to_json(*s.stats) : OrderedJson(nullptr);
    return out;
}

bool usable(const KeyItem& key, UtcTime now) {
    if (!key.is_active) return false;
    if (!key.expired_at) return true;
    const auto expiry = UtcTime::parse_rfc3339(*key.expired_at);
    // Only an expiry strictly later than now passes, so an expiry equal to now counts as expired.
    return !expiry || *expiry > now;
}

} // namespace qm
