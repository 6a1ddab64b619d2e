// Purchases, renewals, notes and sign-out.
#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

// What answered instead of the service: "network", or the kind with the gateway's status.
std::string answer_label(const AppError& error) {
    return error.status ? fmt::format("{} {}", error.kind, *error.status) : error.kind;
}

} // namespace

StateResult<AppState::BuyKeyResult> AppState::buy_key(std::string key_type, std::uint32_t quantity,
                                                      std::uint32_t duration) {
    const bool known = key_type == "NORMAL" || key_type == "VIP" || key_type == "VIP_1H";
    if (!known || quantity < 1 || duration < 1)
        co_return std::unexpected(AppError("validation", "Thông tin mua key không hợp lệ."));
    const auto sign_in = api->sign_in();
    if (!purchases_.lock()->buying.insert(sign_in).second)
        co_return std::unexpected(AppError("busy", std::string(kBuyRunning)));
    const InFlight done([this, sign_in] { purchases_.lock()->buying.erase(sign_in); });
    auto reply = co_await api->buy_key(key_type, quantity, duration);
    if (!reply) {
        AppError error = AppError::from(reply.error());
        if (outcome_unknown(error))
            state_log().info("buy of {} key(s) of type {} for {} got no answer from the service "
                             "({}); it may have gone through",
                             quantity, key_type, duration, answer_label(error));
        co_return std::unexpected(std::move(error));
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
    const std::pair running(api->sign_in(), id);
    if (!purchases_.lock()->renewing.insert(running).second)
        co_return std::unexpected(AppError("busy", std::string(kRenewRunning)));
    const InFlight done([this, running] { purchases_.lock()->renewing.erase(running); });
    auto key = co_await find_key(id);
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto reply = co_await api->renew_key(key->proxy_key, duration);
    if (!reply) {
        AppError error = AppError::from(reply.error());
        if (outcome_unknown(error))
            state_log().info("renewal of key {} for {} got no answer from the service ({}); it may "
                             "have gone through",
                             id, duration, answer_label(error));
        co_return std::unexpected(std::move(error));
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
        sign_in_epoch_.fetch_add(1);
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
    // A connect begun after the first stop still held the credentials: what it opened goes too.
    stop_running_keys();
    guard.release();
    for (const auto id : stopped)
        emit_status_changed(id);
    emit_session_changed(false);
    refresh_tray();
    state_log().info("signed out");
}

} // namespace qm
