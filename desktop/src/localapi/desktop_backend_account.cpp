// The DesktopBackend operations over the account's purchases, notes and port blocks.
#include "localapi/desktop_backend.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cmath>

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

// Picks the unit word shown after a duration in the notifications: one word for the "VIP_1H" type
// name and another for every other name, unknown ones included.
std::string_view unit_of(std::string_view key_type) {
    return key_type == "VIP_1H" ? "giờ" : "ngày";
}

// Answer for a purchase whose outcome is unknown; it sends the caller to the key list with a
// forced refresh and to the balance before buying again.
constexpr std::string_view kBuyUnsure =
    "Chưa rõ lượt mua có thành công không: mất liên lạc với máy chủ trước khi có kết quả, nên key có thể đã "
    "được mua và tiền đã bị trừ. Hãy xem danh sách key (GET /v1/keys?refresh=true) và số dư (GET /v1/account) "
    "trước khi mua lại.";
// Same for a renewal; its single {} placeholder takes the key id through fmt::format in renew_key.
constexpr std::string_view kRenewUnsure =
    "Chưa rõ lượt gia hạn có thành công không: mất liên lạc với máy chủ trước khi có kết quả, nên key #{} có thể "
    "đã được gia hạn và tiền đã bị trừ. Hãy xem hạn của key (GET /v1/keys?refresh=true) và số dư (GET "
    "/v1/account) trước khi gia hạn lại.";

// Always 502, whatever status came in the service's place (scripts branch on it), with the code
// of what answered and what the person must do now.
LocalApiError unsure(AppError error, std::string message) {
    LocalApiError out = to_local_api_error(std::move(error));
    // A mapping that already gave 502 keeps its code, for example network as
    // QUILLMARK_UNREACHABLE; any other status, such as a passed-through 4xx refusal, has its code
    // replaced by what error_code_or_default gives for no code.
    if (out.status != 502) out.code = localapi::error_code_or_default(std::nullopt);
    out.status = 502;
    out.message = std::move(message);
    return out;
}

} // namespace

ApiTask<Key> DesktopBackend::set_note(std::int64_t id, std::string note) {
    // The key is looked up first, so an unknown key answers with find_key's error before any note
    // is saved; after the save the reply is read back through current_key and so shows the stored
    // note.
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
    // At most one forced refresh: only when some requested id is missing from the cached list, and
    // the break stops at the first miss because one refresh serves every id.
    for (auto id : ids) {
        if (key_view(id)) continue;
        ensured = co_await ensure_keys(true);
        if (!ensured) co_return unexpected(std::move(ensured.error()));
        break;
    }
    // Every id goes to open_ports, even one still unknown after the refresh; each key's result
    // comes back in exactly one of opened, failed or skipped.
    auto opened = co_await state_->open_ports(ids, start_port);
    if (!opened) co_return unexpected(to_local_api_error(std::move(opened.error())));
    std::vector<localapi::StartOutcome> outcomes;
    // Outcomes keep the order and any duplicates of ids, each matched by key id against opened,
    // then failed, then skipped.
    for (auto id : ids) {
        localapi::StartOutcome outcome;
        outcome.id = id;
        auto is = [id](const auto& entry) { return entry.key_id == id; };
        if (std::ranges::any_of(opened->opened, is)) {
            // started
        } else if (auto failed = std::ranges::find_if(opened->failed, is); failed != opened->failed.end()) {
            outcome.error = LocalApiError::with_message(409, "START_FAILED", failed->message);
        } else if (auto skipped = std::ranges::find_if(opened->skipped, is); skipped != opened->skipped.end()) {
            // A skipped id still absent from the list answers key_not_found; a skipped known key
            // answers KEY_EXPIRED with the state's reason and a period.
            if (!key_view(id)) outcome.error = LocalApiError::key_not_found(id);
            else outcome.error = LocalApiError::with_message(409, "KEY_EXPIRED", skipped->reason + ".");
        } else {
            // An id found in none of the three lists still gets an error, so it is never reported
            // as started.
            outcome.error = LocalApiError::make(409, "START_FAILED", "Không bật được cổng cho key này.");
        }
        outcomes.push_back(std::move(outcome));
    }
    co_return outcomes;
}

ApiTask<localapi::BoughtKeys> DesktopBackend::buy_keys(KeyType type, std::uint32_t quantity,
                                                       std::uint32_t duration) {
    // Only the sign-in is checked here; renew_key instead looks up the key through find_key.
    if (auto refused = require_logged_in()) co_return unexpected(std::move(*refused));
    const std::string type_text(key_type_name(type));
    // buy_key fills the receipt with the charged account (payer), which decides later whether a
    // balance is reported.
    AppState::ChargeReceipt receipt;
    auto bought = co_await state_->buy_key(type_text, quantity, duration, &receipt);
    if (!bought) {
        // The act was sent: never told as a sign-out, whatever sign-in came since.
        if (bought.error().unsure) co_return unexpected(unsure(std::move(bought.error()), std::string(kBuyUnsure)));
        // A failure known to have happened before the purchase went through maps like any other
        // application error.
        co_return unexpected(to_local_api_error(std::move(bought.error())));
    }
    localapi_log().info("local api: bought {} {} key(s) for {}", bought->count, type_text, duration);
    state_->notify("Đã mua key qua API nội bộ",
                   fmt::format("{} key {}, {} {}.", bought->count, type_text, duration, unit_of(type_text)));
    // Read after the notification; it is none if the sign-in now belongs to another account, so
    // another account's balance is never returned.
    auto balance = co_await balance_of(receipt.payer);
    co_return localapi::BoughtKeys{bought->count, std::move(bought->key_ids), balance};
}

ApiTask<localapi::RenewedKey> DesktopBackend::renew_key(std::int64_t id, std::uint32_t duration) {
    auto key = co_await find_key(id);
    if (!key) co_return unexpected(std::move(key.error()));
    AppState::ChargeReceipt receipt;
    auto renewed = co_await state_->renew_key(id, duration, &receipt);
    if (!renewed) {
        if (renewed.error().unsure)
            co_return unexpected(unsure(std::move(renewed.error()), fmt::format(kRenewUnsure, id)));
        co_return unexpected(to_local_api_error(std::move(renewed.error())));
    }
    std::optional<std::string> expiry;
    // The expiry is kept only when the service answers with a JSON string; any other shape leaves
    // it empty.
    if (renewed->is_string()) expiry = renewed->get<std::string>();
    localapi_log().info("local api: renewed key {} for {}", id, duration);
    // A non-empty note names the key, otherwise "Key #id"; the unit comes from the key's type as
    // found before the renewal.
    const std::string label = key->note && !key->note->empty() ? *key->note : fmt::format("Key #{}", id);
    state_->notify("Đã gia hạn key qua API nội bộ", fmt::format("{}: thêm {} {}.", label, duration, unit_of(key->key_type)));
    // Awaited apart: g++ 12 mishandles an await inside the braces of a returned aggregate.
    auto balance = co_await balance_of(receipt.payer);
    co_return localapi::RenewedKey{std::move(expiry), balance};
}

boost::asio::awaitable<std::optional<double>> DesktopBackend::balance_of(std::int64_t payer) {
    // The user the service names for the sign-in of now: the payer's own record, or nothing.
    auto user = co_await state_->api->current_user();
    // None for no user, a different user id, or a NaN or infinite balance, which JSON cannot carry
    // as a number.
    if (!user || user->id != payer || !std::isfinite(user->balance)) co_return std::nullopt;
    co_return user->balance;
}

} // namespace qm
