// The account, buy and top-up screens' reads: the arguments, then the bodies of account.hpp.
#include "commands/account.hpp"
#include "commands/bodies.hpp"
#include "commands/outcome.hpp"
#include "state/app_state.hpp"

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::commands {

boost::asio::awaitable<Outcome> get_user(Call call) {
    co_return to_outcome(co_await current_user(*call.state));
}

boost::asio::awaitable<Outcome> get_pricing(Call call) {
    co_return to_outcome(co_await price_list(*call.state));
}

boost::asio::awaitable<Outcome> get_provinces(Call call) {
    co_return to_outcome(co_await province_list(*call.state));
}

boost::asio::awaitable<Outcome> get_bank_info(Call call) {
    co_return to_outcome(co_await bank_details(*call.state));
}

boost::asio::awaitable<Outcome> get_deposits(Call call) {
    auto page = call.args.required<std::uint32_t>("page", to_u32);
    if (!page) co_return bridge_error(std::move(page.error()));
    co_return to_outcome(co_await deposit_page(*call.state, *page));
}

boost::asio::awaitable<Outcome> redeem_gift(Call call) {
    auto code = call.args.text("code");
    if (!code) co_return bridge_error(std::move(code.error()));
    co_return to_outcome(co_await redeem_gift_code(*call.state, std::move(*code)));
}

} // namespace qm::commands
