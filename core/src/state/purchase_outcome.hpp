#pragma once
// Whether a purchase or a renewal that failed may still have charged the account, and what the
// account's key list, read before and after it, says of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "state/app_error.hpp"

namespace qm {

// True when the failure is not the service's own answer: no answer came (a time-out, a cut
// connection), a success answer could not be read, or a gateway in front of the service answered
// (a 502 or 504, or an error status without the service's error body). The service may have
// acted; only its key list can tell.
bool outcome_unknown(const AppError& error);

// True when the key list is to be asked whether a failed purchase or renewal went through: its
// outcome is unknown, or the service failed with a 5xx of its own, which it may do after it
// charged.
bool may_have_charged(const AppError& error);

// The key list as the service gave it, with the account it belongs to (the service's id of the
// user). Either is missing when it could not be told: a list that did not load, a sign-in that
// changed while it was read.
struct AccountKeys {
    std::optional<std::int64_t> account;
    std::optional<std::vector<KeyItem>> keys;
};

enum class ChargeVerdict {
    Made,    // the list shows it
    NotMade, // both lists of the payer's account were read and show nothing new
    Unknown, // anything else: the service may have acted
};

struct PurchaseCheck {
    ChargeVerdict verdict = ChargeVerdict::Unknown;
    std::vector<std::int64_t> new_ids; // keys of the type new since, whatever the verdict
};

// A purchase of `quantity` keys of `key_type` by account `payer` that failed with `error`. Only
// as many new keys as were ordered are the purchase: more may hold another device's.
PurchaseCheck check_purchase(const AppError& error, std::int64_t payer, const AccountKeys& before,
                             const AccountKeys& after, std::string_view key_type,
                             std::uint32_t quantity);

struct RenewalCheck {
    ChargeVerdict verdict = ChargeVerdict::Unknown;
    std::optional<std::string> was;   // the key's expiry before, when listed
    std::optional<std::string> after; // and after
};

// A renewal of key `id` by account `payer` that failed with `error`: made when the key's expiry
// is later than just before it.
RenewalCheck check_renewal(const AppError& error, std::int64_t payer, const AccountKeys& before,
                           const AccountKeys& after, std::int64_t id);

} // namespace qm
