#pragma once
// The three update commands as the command table calls them, each answering the JSON the page
// expects: `update_check` (UpdateInfo or null), `update_install` (null), `update_pending`
// (UpdateInfo or null, on the main thread, no network).
#include <boost/asio/awaitable.hpp>

#include "updater/update_context.hpp"

namespace qm::updater {

boost::asio::awaitable<Result<OrderedJson, AppError>> update_check_command(UpdateContext context);
boost::asio::awaitable<Result<OrderedJson, AppError>>
update_install_command(UpdateContext context);
OrderedJson update_pending_command(AppState& state);

} // namespace qm::updater
