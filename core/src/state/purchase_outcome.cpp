/*
 * Classifies a failed purchase or renewal from its error, and judges whether it went through by
 * comparing the payer's key lists read before and after it. outcome_unknown and may_have_charged
 * look only at the error's kind and status. check_purchase and check_renewal return Unknown unless
 * both lists are the payer's. They call outcome_unknown only to decide whether a list showing no
 * change may count as NotMade.
 */
#include "state/purchase_outcome.hpp"

#include <algorithm>

#include "api/decode_response.hpp"
#include "util/time.hpp"

namespace qm {

namespace {

// The message the client gives an error status whose body said nothing: what a gateway's page
// or an empty answer leaves.
bool without_service_body(const AppError& error) {
    // An error with a code carries the service's own error body, so it cannot be a gateway's
    // answer.
    if (error.code) return false;
    // Builds the message the client would give this status with an empty body; an equal message
    // means the real body added nothing.
    auto bare = decode_response(http::Response{.status = *error.status});
    return !bare && bare.error().message == error.message;
}

// The list, when it was read and is the payer's.
const std::vector<KeyItem>* payers(const AccountKeys& listed, std::int64_t payer) {
    // A list of an unknown account or of another account counts as unread, so a sign-in that
    // changed between the two reads leaves the verdict Unknown.
    if (!listed.keys || listed.account != payer) return nullptr;
    return &*listed.keys;
}

std::optional<std::string> expiry_in(const std::vector<KeyItem>* keys, std::int64_t id) {
    if (!keys) return std::nullopt;
    auto it = std::ranges::find(*keys, id, &KeyItem::id);
    return it == keys->end() ? std::nullopt : it->expired_at;
}

} // namespace

bool outcome_unknown(const AppError& error) {
    if (error.kind == "network") return true;
    if (error.kind == "parse" || error.kind == "blocked") return !error.status;
    // Of the remaining kinds, only an http error with a status can point to a gateway.
    if (error.kind != "http" || !error.status) return false;
    return *error.status == 502 || *error.status == 504 || without_service_body(error);
}

bool may_have_charged(const AppError& error) {
    return outcome_unknown(error) || (error.status && *error.status >= 500 && *error.status <= 599);
}

PurchaseCheck check_purchase(const AppError& error, std::int64_t payer, const AccountKeys& before,
                             const AccountKeys& after, std::string_view key_type,
                             std::uint32_t quantity) {
    PurchaseCheck check;
    const auto* was = payers(before, payer);
    const auto* now = payers(after, payer);
    if (!was || !now) return check;
    const KeyType ordered = parse_key_type(std::string(key_type));
    for (const auto& key : *now)
        if (key.tier() == ordered &&
            std::ranges::find(*was, key.id, &KeyItem::id) == was->end())
            check.new_ids.push_back(key.id);
    // Example: quantity 2 with exactly two new keys of the ordered tier gives Made. One or three
    // new keys stays Unknown. No new key is NotMade only when the service itself answered.
    if (check.new_ids.size() == quantity)
        check.verdict = ChargeVerdict::Made;
    else if (check.new_ids.empty() && !outcome_unknown(error))
        check.verdict = ChargeVerdict::NotMade;
    return check;
}

RenewalCheck check_renewal(const AppError& error, std::int64_t payer, const AccountKeys& before,
                           const AccountKeys& after, std::int64_t id) {
    RenewalCheck check;
    check.was = expiry_in(payers(before, payer), id);
    check.after = expiry_in(payers(after, payer), id);
    if (!check.was || !check.after) return check;
    const auto was = UtcTime::parse_rfc3339(*check.was);
    const auto now = UtcTime::parse_rfc3339(*check.after);
    // Parsed times are compared, not strings; when either fails to parse, only identical strings
    // can still give NotMade.
    if (was && now && *now > *was)
        check.verdict = ChargeVerdict::Made;
    else if (*check.was == *check.after && !outcome_unknown(error))
        check.verdict = ChargeVerdict::NotMade;
    return check;
}

} // namespace qm
