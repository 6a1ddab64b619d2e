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
                                                      std::uint32_t duration) {
    const bool known = key_type == "NORMAL" || key_type == "VIP" || key_type == "VIP_1H";
    if (!known || quantity < 1 || duration < 1)
        co_return std::unexpected(AppError("validation", "Thông tin mua key không hợp lệ."));
    // Held per account, not per sign-in: the same account signed in again finds its purchase
    // still waiting, and one of another account is not held by it. It is sent only under the
    // sign-in the account was told for.
    const auto under = api->sign_in();
    const auto payer = co_await payer_of(under);
    if (!payer) co_return std::unexpected(std::move(payer.error()));
    if (!purchases_.lock()->buying.insert(*payer).second)
        co_return std::unexpected(AppError("busy", std::string(kBuyRunning)));
    const InFlight done([this, payer = *payer] { purchases_.lock()->buying.erase(payer); });
    // Taken fresh, as the cache may be old: a key another device bought since is not this
    // purchase's, should its answer be lost.
    const auto before = co_await account_keys();
    auto reply = co_await api->buy_key(key_type, quantity, duration, under);
    if (!reply) {
        AppError error = AppError::from(reply.error());
        if (!may_have_charged(error)) co_return std::unexpected(std::move(error));
        const std::string failure = failure_label(error);
        const auto after = co_await account_keys();
        emit_event(events::kKeysChanged);
        const auto check = check_purchase(error, *payer, before, after, key_type, quantity);
        switch (check.verdict) {
        case ChargeVerdict::Made: {
            state_log().info("buy of {} {} key(s) that {} is in the key list: {} new {} key(s) #{}",
                             quantity, key_type, failure, check.new_ids.size(), key_type,
                             fmt::join(check.new_ids, ", #"));
            BuyKeyResult found;
            found.count = check.new_ids.size();
            found.key_ids = check.new_ids;
            co_return found;
        }
        case ChargeVerdict::NotMade:
            state_log().info("buy of {} {} key(s) that {} is not in the key list; the service's "
                             "answer stands",
                             quantity, key_type, failure);
            co_return std::unexpected(std::move(error));
        case ChargeVerdict::Unknown:
            state_log().info("buy of {} {} key(s) that {} {}; its outcome is unknown", quantity,
                             key_type, failure,
                             unknown_in_list(*payer, before, after, check.new_ids));
            error.unsure = true;
            co_return std::unexpected(std::move(error));
        }
    }

    std::vector<std::string> sold;
    if (reply->is_array())
        for (const auto& item : *reply)
            if (item.is_object())
                if (auto it = item.find("proxyKey"); it != item.end() && it->is_string())
                    sold.push_back(it->get<std::string>());
    state_log().info("bought {} key(s) of type {}", sold.size(), key_type);

    BuyKeyResult result;
    result.count = sold.size();
    if (auto listed = co_await refresh_keys()) {
        const std::set<std::string> wanted(sold.begin(), sold.end());
        for (const auto& key : *listed)
            if (wanted.contains(key.proxy_key)) result.key_ids.push_back(key.id);
    }
    emit_event(events::kKeysChanged);
    co_return result;
}

StateResult<Json> AppState::renew_key(std::int64_t id, std::uint32_t duration) {
    const auto under = api->sign_in();
    const auto payer = co_await payer_of(under);
    if (!payer) co_return std::unexpected(std::move(payer.error()));
    const std::pair running(*payer, id);
    if (!purchases_.lock()->renewing.insert(running).second)
        co_return std::unexpected(AppError("busy", std::string(kRenewRunning)));
    const InFlight done([this, running] { purchases_.lock()->renewing.erase(running); });
    auto key = co_await find_key(id);
    if (!key) co_return std::unexpected(std::move(key.error()));
    // The expiry the service lists just before: a renewal whose answer is lost shows as a later
    // one.
    const auto before = co_await account_keys();
    auto reply = co_await api->renew_key(key->proxy_key, duration, under);
    if (!reply) {
        AppError error = AppError::from(reply.error());
        if (!may_have_charged(error)) co_return std::unexpected(std::move(error));
        const std::string failure = failure_label(error);
        const auto after = co_await account_keys();
        emit_event(events::kKeysChanged);
        const auto check = check_renewal(error, *payer, before, after, id);
        switch (check.verdict) {
        case ChargeVerdict::Made:
            state_log().info("renewal of key {} that {} is in the key list: expiry {} → {}", id,
                             failure, *check.was, *check.after);
            co_return Json(*check.after);
        case ChargeVerdict::NotMade:
            state_log().info("renewal of key {} that {} is not in the key list (expiry {}); the "
                             "service's answer stands",
                             id, failure, *check.after);
            co_return std::unexpected(std::move(error));
        case ChargeVerdict::Unknown:
            state_log().info("renewal of key {} that {} {} (expiry {}); its outcome is unknown",
                             id, failure, unknown_in_list(*payer, before, after, {}),
                             check.after.value_or("none"));
            error.unsure = true;
            co_return std::unexpected(std::move(error));
        }
    }
    state_log().info("renewed key {} for {}", id, duration);
    (void)co_await refresh_keys();
    emit_event(events::kKeysChanged);
    if (reply->is_object())
        if (auto it = reply->find("expiredAt"); it != reply->end()) co_return *it;
    co_return Json(nullptr);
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
