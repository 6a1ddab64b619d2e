/*
 * Runs the account reads against the API client and turns each reply into ordered JSON, mapping
 * any API failure to an AppError. written and written_list do that conversion for a single value
 * or a list, and each command awaits one API call and hands its result straight to them.
 */
#include "commands/account.hpp"

#include <algorithm>

#include "api/api_client.hpp"
#include "state/app_state.hpp"
#include "util/utf8.hpp"

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::commands {

namespace {

// Fixed page size sent with every deposit request.
constexpr std::uint32_t kDepositPageSize = 10;

template <class T> Result<OrderedJson, AppError> written(Result<T, ApiError> value) {
    if (!value) return unexpected(AppError::from(value.error()));
    return to_json(*value);
}

template <class T>
Result<OrderedJson, AppError> written_list(Result<std::vector<T>, ApiError> list) {
    if (!list) return unexpected(AppError::from(list.error()));
    OrderedJson rows = OrderedJson::array();
    for (const auto& item : *list)
        rows.push_back(to_json(item));
    return rows;
}

} // namespace

JsonResult current_user(AppState& state) {
    co_return written(co_await state.api->current_user());
}

JsonResult price_list(AppState& state) {
    co_return written_list(co_await state.api->pricing());
}

JsonResult province_list(AppState& state) {
    co_return written_list(co_await state.api->provinces());
}

JsonResult bank_details(AppState& state) {
    co_return written(co_await state.api->bank_info());
}

JsonResult deposit_page(AppState& state, std::uint32_t page) {
    // The page is raised to at least 1, so 0 and 1 both fetch the first page.
    co_return written(
        co_await state.api->deposits(std::max<std::uint32_t>(page, 1), kDepositPageSize));
}

JsonResult redeem_gift_code(AppState& state, std::string code) {
    // The code is trimmed before it is sent; the reply is wrapped as JSON as it came rather than
    // through to_json.
    auto reply = co_await state.api->redeem_gift_code(std::string(utf8_trim(code)));
    if (!reply) co_return unexpected(AppError::from(reply.error()));
    co_return OrderedJson(std::move(*reply));
}

} // namespace qm::commands
