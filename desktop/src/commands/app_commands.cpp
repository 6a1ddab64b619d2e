// app_info and the update commands: what the page reads about the program itself.

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "api/api_client.hpp"
#include "commands/bodies.hpp"
#include "state/app_state.hpp"
#include "sysproxy/system_proxy_control.hpp"
#include "updater/update_commands.hpp"
#include "updater/update_context.hpp"

namespace qm::commands {
namespace {

OrderedJson optional_text(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

} // namespace

Outcome app_info(Call& call) {
    AppState& state = *call.state;
    OrderedJson info = OrderedJson::object();
    info["version"] = state.version;
    info["os"] = QM_PLATFORM_NAME;
    info["apiBase"] = state.api->base_url();
    info["loggedIn"] = state.api->is_logged_in();
    info["loginKind"] = optional_text(state.api->login_kind());
    info["needsHelper"] = false;
    // Both read once: the first answer after a recovery or an update tells it, later ones not.
    info["recoveredOnStart"] = state.recovered_on_start.exchange(false);
    // A desktop without a usable proxy setting must not be offered the switch.
    info["systemProxySupported"] = state.proxy_control->supported();
    std::optional<std::string> just_updated;
    just_updated.swap(*state.lock_just_updated());
    info["justUpdated"] = optional_text(just_updated);
    // The settings screen says whether updates are looked for by themselves.
    info["updateCheck"] = call.services && call.services->update_check_loop;
    return info;
}

Outcome update_pending(Call& call) {
    return updater::update_pending_command(*call.state);
}

boost::asio::awaitable<Outcome> update_check(Call call) {
    if (!call.services->update) co_return app_error("update", "Không kiểm tra được cập nhật.");
    auto found = co_await updater::update_check_command(*call.services->update);
    if (!found) co_return std::unexpected(CommandError(found.error()));
    co_return std::move(*found);
}

boost::asio::awaitable<Outcome> update_install(Call call) {
    if (!call.services->update) co_return app_error("update", "Không cập nhật được.");
    auto installed = co_await updater::update_install_command(*call.services->update);
    if (!installed) co_return std::unexpected(CommandError(installed.error()));
    co_return std::move(*installed);
}

} // namespace qm::commands
