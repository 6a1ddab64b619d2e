#include "updater/update_commands.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "updater/update_check.hpp"
#include "updater/update_install.hpp"

namespace qm::updater {
namespace asio = boost::asio;

namespace {

OrderedJson info_or_null(const std::optional<UpdateInfo>& info) {
    return info ? to_json(*info) : OrderedJson(nullptr);
}

} // namespace

asio::awaitable<Result<OrderedJson, AppError>> update_check_command(UpdateContext context) {
    auto checked = co_await check_for_update(std::move(context), true);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return info_or_null(*checked);
}

asio::awaitable<Result<OrderedJson, AppError>> update_install_command(UpdateContext context) {
    auto installed = co_await update_install(std::move(context));
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    co_return OrderedJson(nullptr);
}

OrderedJson update_pending_command(AppState& state) {
    return info_or_null(pending_update_info(state));
}

} // namespace qm::updater
