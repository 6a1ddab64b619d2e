// The DesktopBackend operations over the account's purchases, notes and port blocks.
#include "localapi/desktop_backend.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include "localapi/localapi_log.hpp"

#include "localapi/error_mapping.hpp"
#include "state/app_state.hpp"
#include "state/port_plan.hpp"
#include "state/purchase_outcome.hpp"

namespace qm {

using localapi::ApiTask;
using localapi::Key;
using localapi::LocalApiError;

namespace {

std::string_view unit_of(std::string_view key_type) {
    return key_type == "VIP_1H" ? "giờ" : "ngày";
}

constexpr std::string_view kBuyUnsure =
    "Chưa rõ lượt mua có thành công không: mất liên lạc với máy chủ trước khi có kết quả, nên key có thể đã "
    "được mua và tiền đã bị trừ. Hãy xem danh sách key (GET /v1/keys?refresh=true) và số dư (GET /v1/account) "
    "trước khi mua lại.";
constexpr std::string_view kRenewUnsure =
    "Chưa rõ lượt gia hạn có thành công không: mất liên lạc với máy chủ trước khi có kết quả, nên key #{} có thể "
    "đã được gia hạn và tiền đã bị trừ. Hãy xem hạn của key (GET /v1/keys?refresh=true) và số dư (GET "
    "/v1/account) trước khi gia hạn lại.";

// The account's keys as the service lists them now; none when it cannot say.
boost::asio::awaitable<std::optional<std::vector<KeyItem>>> listed_keys(std::shared_ptr<AppState> state) {
    auto listed = co_await state->refresh_keys();
    if (!listed) co_return std::nullopt;
    state->emit_event(events::kKeysChanged);
    co_return std::move(*listed);
}

std::optional<std::string> expiry_of(const std::optional<std::vector<KeyItem>>& keys, std::int64_t id) {
    if (!keys) return std::nullopt;
    auto it = std::ranges::find(*keys, id, &KeyItem::id);
    return it == keys->end() ? std::nullopt : it->expired_at;
}

bool later(const std::optional<std::string>& after, const std::optional<std::string>& before) {
    if (!after || !before) return false;
    const auto a = UtcTime::parse_rfc3339(*after);
    const auto b = UtcTime::parse_rfc3339(*before);
    return a && b && *a > *b;
}

// Always 502, whatever status came in the service's place (scripts branch on it), with the code
// of what answered and what the person must do now.
LocalApiError unsure(AppError error, std::string message) {
    LocalApiError out = to_local_api_error(std::move(error));
    if (out.status != 502) out.code = localapi::error_code_or_default(std::nullopt);
    out.status = 502;
    out.message = std::move(message);
    return out;
}

// How a purchase or renewal that may have charged failed, for the record.
std::string failure_label(const AppError& error) {
    if (outcome_unknown(error)) return "got no answer";
    return fmt::format("failed on the service's side ({})", error.status.value_or(0));
}

} // namespace

ApiTask<Key> DesktopBackend::set_note(std::int64_t id, std::string note) {
    auto key = co_await find_key(id);
    if (!key) co_return unexpected(std::move(key.error()));
    auto saved = co_await state_->update_note(id, std::move(note));
    if (!saved) co_return unexpected(to_local_api_error(std::move(saved.error())));
    co_return current_key(id);
}

ApiTask<std::vector<localapi::StartOutcome>> DesktopBackend::start_keys(std::vector<std::int64_t> ids,
                                                                        std::uint16_t start_port) {
    auto ensured = co_await ensure_keys(false);
    if (!ensured) co_return unexpected(std::move(ensured.error()));
    for (auto id : ids) {
        if (key_view(id)) continue;
        ensured = co_await ensure_keys(true);
        if (!ensured) co_return unexpected(std::move(ensured.error()));
        break;
    }
    auto opened = co_await state_->open_ports(ids, start_port);
    if (!opened) co_return unexpected(to_local_api_error(std::move(opened.error())));
    std::vector<localapi::StartOutcome> outcomes;
    for (auto id : ids) {
        localapi::StartOutcome outcome;
        outcome.id = id;
        auto is = [id](const auto& entry) { return entry.key_id == id; };
        if (std::ranges::any_of(opened->opened, is)) {
            // started
        } else if (auto failed = std::ranges::find_if(opened->failed, is); failed != opened->failed.end()) {
            outcome.error = LocalApiError::with_message(409, "START_FAILED", failed->message);
        } else if (auto skipped = std::ranges::find_if(opened->skipped, is); skipped != opened->skipped.end()) {
            if (!key_view(id)) outcome.error = LocalApiError::key_not_found(id);
            else outcome.error = LocalApiError::with_message(409, "KEY_EXPIRED", skipped->reason + ".");
        } else {
            outcome.error = LocalApiError::make(409, "START_FAILED", "Không bật được cổng cho key này.");
        }
        outcomes.push_back(std::move(outcome));
    }
    co_return outcomes;
}

ApiTask<std::vector<std::int64_t>> DesktopBackend::buy_keys(KeyType type, std::uint32_t quantity,
                                                            std::uint32_t duration) {
    if (auto refused = require_logged_in()) co_return unexpected(std::move(*refused));
    // The key list speaks of this purchase only while the account that paid is signed in.
    const auto sign_in = state_->api->sign_in();
    const std::string type_text(key_type_name(type));
    // Taken fresh: a purchase whose answer is lost is looked for among the keys that are new since.
    const auto before = co_await listed_keys(state_);
    auto bought = co_await state_->buy_key(type_text, quantity, duration);
    std::vector<std::int64_t> ids;
    std::size_t count = 0;
    if (bought) {
        localapi_log().info("local api: bought {} {} key(s) for {}", bought->count, type_text, duration);
        count = bought->count;
        ids = std::move(bought->key_ids);
    } else {
        if (!may_have_charged(bought.error())) co_return unexpected(to_local_api_error(std::move(bought.error())));
        const std::string failure = failure_label(bought.error());
        const auto after = co_await listed_keys(state_);
        if (state_->api->sign_in() != sign_in) {
            localapi_log().info("local api: the purchase of {} {} key(s) that {} was followed by a sign-out; "
                                "answered as signed out",
                                quantity, type_text, failure);
            co_return unexpected(signed_out());
        }
        if (before && after)
            for (const auto& key : *after)
                if (key.key_type.value_or("NORMAL") == type_text &&
                    std::ranges::find(*before, key.id, &KeyItem::id) == before->end())
                    ids.push_back(key.id);
        // Only as many new keys as were ordered are this purchase: more may hold another device's.
        if (ids.size() != quantity) {
            if (ids.empty() && !outcome_unknown(bought.error())) {
                localapi_log().info("local api: the purchase of {} {} key(s) that {} is not in the key list; "
                                    "answered with the service's message",
                                    quantity, type_text, failure);
                co_return unexpected(to_local_api_error(std::move(bought.error())));
            }
            if (ids.empty())
                localapi_log().info("local api: the purchase of {} {} key(s) that {} is not in the key list; its "
                                    "outcome is unknown",
                                    quantity, type_text, failure);
            else
                localapi_log().info("local api: the purchase of {} {} key(s) that {} cannot be told in the key "
                                    "list, which has {} new ones (#{}); its outcome is unknown",
                                    quantity, type_text, failure, ids.size(), fmt::join(ids, ", #"));
            co_return unexpected(unsure(std::move(bought.error()), std::string(kBuyUnsure)));
        }
        localapi_log().info("local api: the purchase that {} is in the key list: {} new {} key(s) #{}", failure,
                            ids.size(), type_text, fmt::join(ids, ", #"));
        count = ids.size();
    }
    state_->notify("Đã mua key qua API nội bộ",
                   fmt::format("{} key {}, {} {}.", count, type_text, duration, unit_of(type_text)));
    co_return ids;
}

ApiTask<std::optional<std::string>> DesktopBackend::renew_key(std::int64_t id, std::uint32_t duration) {
    // The key list speaks of this renewal only while the account that paid is signed in.
    const auto sign_in = state_->api->sign_in();
    auto key = co_await find_key(id);
    if (!key) co_return unexpected(std::move(key.error()));
    // The expiry the service lists just before: a renewal whose answer is lost shows as a later one.
    const auto was = expiry_of(co_await listed_keys(state_), id);
    auto renewed = co_await state_->renew_key(id, duration);
    std::optional<std::string> expiry;
    if (renewed) {
        if (renewed->is_string()) expiry = renewed->get<std::string>();
    } else {
        if (!may_have_charged(renewed.error())) co_return unexpected(to_local_api_error(std::move(renewed.error())));
        const std::string failure = failure_label(renewed.error());
        const auto after = expiry_of(co_await listed_keys(state_), id);
        if (state_->api->sign_in() != sign_in) {
            localapi_log().info("local api: the renewal of key {} that {} was followed by a sign-out; answered as "
                                "signed out",
                                id, failure);
            co_return unexpected(signed_out());
        }
        if (!later(after, was)) {
            const bool unknown = outcome_unknown(renewed.error());
            localapi_log().info("local api: the renewal of key {} that {} is not in the key list (expiry {}); {}", id,
                                failure, after.value_or("none"),
                                unknown ? "its outcome is unknown" : "answered with the service's message");
            if (!unknown) co_return unexpected(to_local_api_error(std::move(renewed.error())));
            co_return unexpected(unsure(std::move(renewed.error()), fmt::format(kRenewUnsure, id)));
        }
        localapi_log().info("local api: the renewal of key {} that {} is in the key list: expiry {} → {}", id,
                            failure, *was, *after);
        expiry = after;
    }
    const std::string label = key->note && !key->note->empty() ? *key->note : fmt::format("Key #{}", id);
    state_->notify("Đã gia hạn key qua API nội bộ", fmt::format("{}: thêm {} {}.", label, duration, unit_of(key->key_type)));
    co_return expiry;
}

} // namespace qm
