// update_check and update_install: the updater's routines behind the page's update dialog.
#include "commands/bodies.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands/dispatcher.hpp"
#include "updater/update_commands.hpp"

namespace qm::commands {
namespace {

using UpdateCommand =
    boost::asio::awaitable<Result<OrderedJson, AppError>> (*)(updater::UpdateContext);

boost::asio::awaitable<Outcome> run_update_command(const Call& call, std::string_view name,
                                                   UpdateCommand command) {
    if (!call.services->updates) co_return bridge_error(not_managed("updater", name));
    auto answered = co_await command(*call.services->updates);
    if (!answered) co_return std::unexpected(CommandError(std::move(answered.error())));
    co_return std::move(*answered);
}

} // namespace

boost::asio::awaitable<Outcome> update_check(Call call) {
    co_return co_await run_update_command(call, "update_check", &updater::update_check_command);
}

boost::asio::awaitable<Outcome> update_install(Call call) {
    co_return co_await run_update_command(call, "update_install",
                                          &updater::update_install_command);
}

} // namespace qm::commands
