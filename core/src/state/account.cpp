// Purchases, renewals, notes and sign-out.
#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "state/app_state.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "state/purchase_outcome.hpp"
#include "state/state_log.hpp"
#include "util/utf8.hpp"

namespace qm {

namespace {

// Frees a purchase's place when the operation ends, however it ends (a dropped task included).
template <class Release> class InFlight {
public:
    explicit InFlight(Release release)
        : release_(std::move(release)) {}
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { release_(); }

private:
    Release release_;
};

constexpr std::string_view kBuyRunning =
    "Đang có một lượt mua key chờ máy chủ trả lời. Vui lòng đợi lượt đó xong.";
constexpr std::string_view kRenewRunning =
    "Key này đang được gia hạn. Vui lòng đợi lượt gia hạn đó xong.";
// The service has answered the earlier one: only the window has yet to show it.
constexpr std::string_view kBuyToBeShown =
    "Lượt mua key trước đã có kết quả, đang chờ hiện lên. Vui lòng đợi giây lát.";
constexpr std::string_view kRenewToBeShown =
    "Lượt gia hạn trước của key này đã có kết quả, đang chờ hiện lên. Vui lòng đợi giây lát.";

// How a purchase or renewal that may have charged failed, for the record.
std::string failure_label(const AppError& error) {
    if (outcome_unknown(error))
        return error.status ? fmt::format("got no answer ({} {})", error.kind, *error.status)
                            : fmt::format("got no answer ({})", error.kind);
    return fmt::format("failed on the service's side ({})", error.status.value_or(0));
}

// What the key lists said of a charge whose outcome is unknown, for the record.
std::string unknown_in_list(std::int64_t payer, const AccountKeys& before, const AccountKeys& after,
                            const std::vector<std::int64_t>& new_ids) {
    if (!before.keys || !after.keys) return "cannot be told: the key list could not be read";
    if (before.account != payer || after.account != payer)
        return "cannot be told: another account or sign-in is in the list";
    if (!new_ids.empty())
        return fmt::format("cannot be told in the key list, which has {} new ones (#{})",
                           new_ids.size(), fmt::join(new_ids, ", #"));
    return "is not in the key list";
}

// False for a charge refused before it went out, or refused by the service together with the
// session: nothing was charged, and the sign-in screen already says why.
bool worth_telling_later(const AppError& error) {
    return error.kind != "notLoggedIn" && error.kind != "unauthorized" &&
           error.kind != "sessionExpired";
}

template <class Charges, class Holds>
bool any_held(const Charges& by_account, std::int64_t account, std::uint64_t now, Holds holds) {
    auto it = by_account.find(account);
    return it != by_account.end() && std::ranges::any_of(it->second, [&](const auto& charge) {
               return charge.handed_to != now && holds(charge);
           });
}

std::string charge_label(const AppState::ChargeOutcome& outcome) {
    return outcome.renewal ? fmt::format("renewal of key {}", outcome.key_id)
                           : fmt::format("buy of {} {} key(s)", outcome.quantity, outcome.key_type);
}

} // namespace

StateResult<std::int64_t> AppState::payer_of(std::uint64_t under) {
    auto account = co_await api->account_id();
    if (!account) co_return std::unexpected(AppError::from(account.error()));
    if (api->sign_in() != under)
        co_return std::unexpected(AppError::from(ApiError(
            ApiErrorKind::NotLoggedIn, std::string(api_messages::kNotLoggedIn))));
    co_return *account;
}

boost::asio::awaitable<AccountKeys> AppState::account_keys() {
    const auto under = api->sign_in();
    auto account = co_await api->account_id();
    auto listed = co_await refresh_keys();
    // A list read across a change of sign-in may be of either account.
    if (!account || api->sign_in() != under) co_return AccountKeys{};
    co_return AccountKeys{*account, listed ? std::optional(std::move(*listed)) : std::nullopt};
}

StateResult<AppState::BuyKeyResult> AppState::buy_key(std::string key_type, std::uint32_t quantity,
                                                      std::uint32_t duration,
                                                      ChargeReceipt* receipt) {
    const bool known = key_type == "NORMAL" || key_type == "VIP" || key_type == "VIP_1H";
    if (!known || quantity < 1 || duration < 1)
        co_return std::unexpected(AppError("validation", "Thông tin mua key không hợp lệ."));
    // Held per account, not per sign-in: the same account signed in again finds its purchase
    // still waiting, and one of another account is not held by it. It is sent only under the
    // sign-in the account was told for.
    const auto under = api->sign_in();
    const auto payer = co_await payer_of(under);
    if (!payer) co_return std::unexpected(std::move(payer.error()));
    bool untold = false;
    bool busy = false;
    {
        auto purchases = purchases_.lock();
        untold = purchases->holds_purchase(*payer, under);
        busy = untold || !purchases->buying.insert(*payer).second;
    }
    // What holds it may not have reached the window yet: it is asked to take it again.
    if (untold) emit_event(events::kChargesUntold);
    if (busy)
        co_return std::unexpected(
            AppError("busy", std::string(untold ? kBuyToBeShown : kBuyRunning)));
    const InFlight done([this, payer = *payer] { purchases_.lock()->buying.erase(payer); });
    // Taken fresh, as the cache may be old: a key another device bought since is not this
    // purchase's, should its answer be lost.
    auto before = co_await account_keys();
    auto reply = co_await api->buy_key(key_type, quantity, duration, under);
    ChargeOutcome outcome;
    outcome.key_type = key_type;
    outcome.quantity = quantity;
    outcome.duration = duration;
    if (!reply) {
        AppError error = AppError::from(reply.error());
        if (!worth_telling_later(error)) co_return std::unexpected(std::move(error));
        outcome.verdict = ChargeVerdict::NotMade;
        if (may_have_charged(error)) {
            const std::string failure = failure_label(error);
            const auto after = co_await account_keys();
            emit_event(events::kKeysChanged);
            const auto check = check_purchase(error, *payer, before, after, key_type, quantity);
            outcome.verdict = check.verdict;
            switch (check.verdict) {
            case ChargeVerdict::Made:
                state_log().info(
                    "buy of {} {} key(s) that {} is in the key list: {} new {} key(s) #{}",
                    quantity, key_type, failure, check.new_ids.size(), key_type,
                    fmt::join(check.new_ids, ", #"));
                outcome.bought.count = check.new_ids.size();
                outcome.bought.key_ids = check.new_ids;
                break;
            case ChargeVerdict::NotMade:
                state_log().info("buy of {} {} key(s) that {} is not in the key list; the "
                                 "service's answer stands",
                                 quantity, key_type, failure);
                break;
            case ChargeVerdict::Unknown:
                state_log().info("buy of {} {} key(s) that {} {}; its outcome is unknown",
                                 quantity, key_type, failure,
                                 unknown_in_list(*payer, before, after, check.new_ids));
                error.unsure = true;
                break;
            }
        }
        if (outcome.verdict != ChargeVerdict::Made) outcome.error = std::move(error);
    } else {
        std::vector<std::string> sold;
        if (reply->is_array())
            for (const auto& item : *reply)
                if (item.is_object())
                    if (auto it = item.find("proxyKey"); it != item.end() && it->is_string())
                        sold.push_back(it->get<std::string>());
        state_log().info("bought {} key(s) of type {}", sold.size(), key_type);
        outcome.verdict = ChargeVerdict::Made;
        outcome.bought.count = sold.size();
        if (auto listed = co_await refresh_keys()) {
            const std::set<std::string> wanted(sold.begin(), sold.end());
            for (const auto& key : *listed)
                if (wanted.contains(key.proxy_key)) outcome.bought.key_ids.push_back(key.id);
        }
        emit_event(events::kKeysChanged);
    }
    co_await keep_if_untold(*payer, under, outcome, std::move(before), receipt);
    if (outcome.error) co_return std::unexpected(std::move(*outcome.error));
    co_return std::move(outcome.bought);
}

StateResult<Json> AppState::renew_key(std::int64_t id, std::uint32_t duration,
                                      ChargeReceipt* receipt) {
    const auto under = api->sign_in();
    const auto payer = co_await payer_of(under);
    if (!payer) co_return std::unexpected(std::move(payer.error()));
    const std::pair running(*payer, id);
    bool untold = false;
    bool busy = false;
    {
        auto purchases = purchases_.lock();
        untold = purchases->holds_renewal(*payer, id, under);
        busy = untold || !purchases->renewing.insert(running).second;
    }
    if (untold) emit_event(events::kChargesUntold);
    if (busy)
        co_return std::unexpected(
            AppError("busy", std::string(untold ? kRenewToBeShown : kRenewRunning)));
    const InFlight done([this, running] { purchases_.lock()->renewing.erase(running); });
    auto key = co_await find_key(id);
    if (!key) co_return std::unexpected(std::move(key.error()));
    // The expiry the service lists just before: a renewal whose answer is lost shows as a later
    // one.
    auto before = co_await account_keys();
    auto reply = co_await api->renew_key(key->proxy_key, duration, under);
    ChargeOutcome outcome;
    outcome.renewal = true;
    outcome.key_id = id;
    outcome.key_type = key->key_type.value_or("NORMAL");
    outcome.duration = duration;
    if (!reply) {
        AppError error = AppError::from(reply.error());
        if (!worth_telling_later(error)) co_return std::unexpected(std::move(error));
        outcome.verdict = ChargeVerdict::NotMade;
        if (may_have_charged(error)) {
            const std::string failure = failure_label(error);
            const auto after = co_await account_keys();
            emit_event(events::kKeysChanged);
            const auto check = check_renewal(error, *payer, before, after, id);
            outcome.verdict = check.verdict;
            switch (check.verdict) {
            case ChargeVerdict::Made:
                state_log().info("renewal of key {} that {} is in the key list: expiry {} → {}",
                                 id, failure, *check.was, *check.after);
                outcome.expired_at = Json(*check.after);
                break;
            case ChargeVerdict::NotMade:
                state_log().info("renewal of key {} that {} is not in the key list (expiry {}); "
                                 "the service's answer stands",
                                 id, failure, *check.after);
                break;
            case ChargeVerdict::Unknown:
                state_log().info("renewal of key {} that {} {} (expiry {}); its outcome is unknown",
                                 id, failure, unknown_in_list(*payer, before, after, {}),
                                 check.after.value_or("none"));
                error.unsure = true;
                break;
            }
        }
        if (outcome.verdict != ChargeVerdict::Made) outcome.error = std::move(error);
    } else {
        state_log().info("renewed key {} for {}", id, duration);
        outcome.verdict = ChargeVerdict::Made;
        (void)co_await refresh_keys();
        emit_event(events::kKeysChanged);
        if (reply->is_object())
            if (auto it = reply->find("expiredAt"); it != reply->end()) outcome.expired_at = *it;
    }
    co_await keep_if_untold(*payer, under, outcome, std::move(before), receipt);
    if (outcome.error) co_return std::unexpected(std::move(*outcome.error));
    co_return std::move(outcome.expired_at);
}

bool AppState::PurchasesInFlight::holds_purchase(std::int64_t account, std::uint64_t now) const {
    return any_held(untold, account, now, [](const UntoldCharge& c) { return !c.outcome.renewal; });
}

bool AppState::PurchasesInFlight::holds_renewal(std::int64_t account, std::int64_t key,
                                                std::uint64_t now) const {
    return any_held(untold, account, now, [key](const UntoldCharge& c) {
        return c.outcome.renewal && c.outcome.key_id == key;
    });
}

boost::asio::awaitable<std::optional<std::uint64_t>> AppState::sign_in_of(std::int64_t account,
                                                                          std::uint64_t under) {
    const auto now = api->sign_in();
    if (now == under) co_return now;
    const auto shown = co_await api->account_id();
    if (shown && *shown == account) co_return now;
    co_return std::nullopt;
}

boost::asio::awaitable<void> AppState::keep_if_untold(std::int64_t payer, std::uint64_t under,
                                                      ChargeOutcome& outcome, AccountKeys before,
                                                      ChargeReceipt* receipt) {
    const auto to = co_await sign_in_of(payer, under);
    if (receipt) receipt->payer = payer;
    const bool window = receipt && receipt->window;
    // The caller of now is told it; the window may hear of a sign-out before the answer, and
    // says which it showed.
    if (to && !window) co_return;
    UntoldCharge charge{outcome, std::move(before), to, false};
    // A check made signed out could not read the account's list: the next take makes it.
    charge.to_check = !to && outcome.verdict == ChargeVerdict::Unknown && outcome.error;
    outcome.id = keep_untold(payer, std::move(charge));
    if (receipt) receipt->outcome = outcome.id;
}

std::uint64_t AppState::keep_untold(std::int64_t payer, UntoldCharge charge) {
    const bool nobody = !charge.handed_to;
    if (nobody)
        state_log().info("{} ended while its account was signed out; kept for its next sign-in",
                         charge_label(charge.outcome));
    std::uint64_t id = 0;
    {
        auto purchases = purchases_.lock();
        id = ++purchases->last_id;
        charge.outcome.id = id;
        purchases->untold[payer].push_back(std::move(charge));
    }
    if (nobody) emit_event(events::kChargesUntold);
    return id;
}

void AppState::charges_shown(const std::vector<std::uint64_t>& ids) {
    auto purchases = purchases_.lock();
    for (auto it = purchases->untold.begin(); it != purchases->untold.end();) {
        std::erase_if(it->second, [&](const UntoldCharge& c) {
            return std::ranges::find(ids, c.outcome.id) != ids.end();
        });
        it = it->second.empty() ? purchases->untold.erase(it) : std::next(it);
    }
}

StateResult<std::vector<AppState::ChargeOutcome>> AppState::take_untold_charges() {
    const auto under = api->sign_in();
    const auto account = co_await payer_of(under);
    if (!account) co_return std::unexpected(std::move(account.error()));
    std::vector<UntoldCharge> checks;
    {
        auto purchases = purchases_.lock();
        auto it = purchases->untold.find(*account);
        // Another call is checking them: it hands them over.
        if (it == purchases->untold.end() || purchases->checking.contains(*account))
            co_return std::vector<ChargeOutcome>{};
        for (const auto& charge : it->second)
            if (charge.to_check) checks.push_back(charge);
        if (!checks.empty()) purchases->checking.insert(*account);
    }
    const InFlight checking([this, account = *account, mine = !checks.empty()] {
        if (mine) purchases_.lock()->checking.erase(account);
    });
    // One whose check could not be made signed out is checked now, against the list of now.
    if (!checks.empty()) {
        const auto after = co_await account_keys();
        for (auto& charge : checks) {
            auto& outcome = charge.outcome;
            if (outcome.renewal) {
                const auto check =
                    check_renewal(*outcome.error, *account, charge.before, after, outcome.key_id);
                outcome.verdict = check.verdict;
                if (check.verdict == ChargeVerdict::Made) outcome.expired_at = Json(*check.after);
            } else {
                const auto check = check_purchase(*outcome.error, *account, charge.before, after,
                                                  outcome.key_type, outcome.quantity);
                outcome.verdict = check.verdict;
                if (check.verdict == ChargeVerdict::Made) {
                    outcome.bought.count = check.new_ids.size();
                    outcome.bought.key_ids = check.new_ids;
                }
            }
            if (outcome.verdict == ChargeVerdict::Made)
                outcome.error.reset();
            else if (outcome.verdict == ChargeVerdict::NotMade)
                outcome.error->unsure = false;
            state_log().info("{} that ended while its account was signed out is {}",
                             charge_label(outcome),
                             outcome.verdict == ChargeVerdict::Made      ? "in the key list"
                             : outcome.verdict == ChargeVerdict::NotMade ? "not in the key list"
                                                                         : "still unknown");
        }
        emit_event(events::kKeysChanged);
        // A list read across a change of sign-in tells nothing: the checks wait for the next.
        if (api->sign_in() == under) {
            auto purchases = purchases_.lock();
            // One the window showed meanwhile is gone.
            if (auto it = purchases->untold.find(*account); it != purchases->untold.end()) {
                for (auto& kept : it->second) {
                    auto checked = std::ranges::find(checks, kept.outcome.id,
                                                     [](const auto& c) { return c.outcome.id; });
                    if (checked == checks.end()) continue;
                    kept.outcome = std::move(checked->outcome);
                    kept.to_check = false;
                }
            }
        }
    }
    if (api->sign_in() != under) {
        // Signed out again meanwhile: nobody is shown them yet, and they stay kept. A sign-in of
        // the account since is asked to take them.
        emit_event(events::kChargesUntold);
        co_return std::unexpected(AppError::from(
            ApiError(ApiErrorKind::NotLoggedIn, std::string(api_messages::kNotLoggedIn))));
    }
    // Handed to this sign-in once; one it ends without showing is handed to the next.
    std::vector<ChargeOutcome> told;
    {
        auto purchases = purchases_.lock();
        auto it = purchases->untold.find(*account);
        if (it != purchases->untold.end())
            for (auto& kept : it->second) {
                if (kept.to_check || kept.handed_to == under) continue;
                kept.handed_to = under;
                told.push_back(kept.outcome);
            }
    }
    co_return told;
}

StateResult<void> AppState::update_note(std::int64_t id, std::string note) {
    auto key = co_await find_key(id);
    if (!key) co_return std::unexpected(std::move(key.error()));
    std::string trimmed(utf8_trim(note));
    auto reply = co_await api->update_note(key->proxy_key, trimmed);
    if (!reply) co_return std::unexpected(AppError::from(reply.error()));
    // Taken once the service holds the note: a refresh begun before may carry the old one and
    // must not store it over this edit.
    const auto ticket = take_key_list_ticket();
    edit_key_list(ticket, [id, trimmed](std::vector<KeyItem>& keys) {
        if (auto it = std::ranges::find(keys, id, &KeyItem::id); it != keys.end())
            it->note = trimmed;
    });
    emit_event(events::kKeysChanged);
    co_return Result<void, AppError>{};
}

boost::asio::awaitable<void> AppState::logout() {
    std::vector<std::int64_t> stopped;
    auto stop_running_keys = [&] {
        auto running = lock_running();
        for (const auto& [id, key] : *running)
            if (std::ranges::find(stopped, id) == stopped.end()) stopped.push_back(id);
        clear_running_keys(*running);
    };
    // Under the switch lock until the credentials are gone: a switch-on in flight ends first and
    // is switched off here, or comes after and finds the session gone; none points the machine
    // at a port closed here.
    auto guard = co_await proxy_switch_.lock();
    if (lock_system_proxy_key()->has_value()) {
        // A failure keeps the key recorded as the holder, so that exit, the guardian and
        // "Sửa Internet" can still give the user's setting back.
        (void)co_await switch_off_locked(false);
    }
    stop_running_keys();
    edit_key_list(take_key_list_ticket(), [](std::vector<KeyItem>& keys) { keys.clear(); });
    lock_expiry_notices()->clear();
    // Signed out here and now; the keychain's delete follows without holding the sign-out.
    api->clear_credentials();
    // A connect that opened before the sign-in count moved still held the credentials: what it
    // opened goes too.
    stop_running_keys();
    guard.release();
    for (const auto id : stopped)
        emit_status_changed(id);
    emit_session_changed(false);
    refresh_tray();
    state_log().info("signed out");
}

} // namespace qm
