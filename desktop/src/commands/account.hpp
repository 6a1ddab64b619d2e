#pragma once
// The account, price, top-up and gift-code reads of the buy and top-up screens.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/app_error.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qm {
class AppState;
}

namespace qm::commands {

using JsonResult = boost::asio::awaitable<Result<OrderedJson, AppError>>;

// The signed-in user, without the user's API key.
JsonResult current_user(AppState& state);
JsonResult price_list(AppState& state);
JsonResult province_list(AppState& state);
JsonResult bank_details(AppState& state);
// Page 0 asks for the first; ten deposits a page; `meta` as the service sent it.
JsonResult deposit_page(AppState& state, std::uint32_t page);
// The code trimmed of Unicode white space; the reply as it came.
JsonResult redeem_gift_code(AppState& state, std::string code);

} // namespace qm::commands
