/*
 * Implements the key table's asynchronous bodies over AppState. Each one awaits a single lifecycle
 * operation of the state and turns its Result into JSON: a key status through status_or_error, or
 * null through null_or_error. key_rows reloads the key list only when the cache is empty or a
 * refresh is asked. test_proxy copies the running key's port, instance and upstream generation
 * under the running lock and then releases it. It runs two public-IP checks together on a strand,
 * retakes the lock and stores the address only if the key still has the same instance and
 * generation.
 */
#include "commands/keys.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_client.hpp"
#include "state/app_state.hpp"

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::commands {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Passes the error through unchanged; a status becomes its JSON object.
Result<OrderedJson, AppError> status_or_error(Result<KeyStatus, AppError> status) {
    if (!status) return unexpected(std::move(status.error()));
    return to_json(*status);
}

Result<OrderedJson, AppError> null_or_error(Result<void, AppError> done) {
    if (!done) return unexpected(std::move(done.error()));
    return OrderedJson(nullptr);
}

using IpCheck = Result<std::string, ApiError>;

// Both checks on one strand: the pair is awaited together and neither is cut short.
asio::awaitable<std::pair<IpCheck, IpCheck>> check_both(ApiClient& api, std::string version,
                                                        std::string proxy) {
    // The first check goes through the local proxy URL and the second uses no proxy, so the pair
    // comes back as (through, direct).
    auto [through, direct] = co_await (api.check_public_ip(version, std::move(proxy)) &&
                                       api.check_public_ip(version, std::nullopt));
    co_return std::pair{std::move(through), std::move(direct)};
}

} // namespace

JsonResult key_rows(AppState& state, bool refresh) {
    // A refresh happens when one is asked or when the cache is empty. refresh=false with no keys
    // still refreshes, and refresh=true always does.
    const bool cached = !refresh && !state.lock_keys()->empty();
    if (!cached) {
        auto refreshed = co_await state.refresh_keys();
        // A failed refresh ends the call with its error before any rows are built. The later
        // read_unknown_addresses result is not checked.
        if (!refreshed) co_return unexpected(std::move(refreshed.error()));
    }
    // A refresh asks the service for the addresses lost changes left unknown, too.
    if (refresh) co_await state.read_unknown_addresses();
    OrderedJson rows = OrderedJson::array();
    for (const auto& view : state.key_views())
        rows.push_back(to_json(view));
    co_return rows;
}

JsonResult connect(AppState& state, std::int64_t id, std::optional<std::int64_t> province_id,
                   bool system_proxy) {
    auto connected = co_await state.connect_key(id, province_id, std::nullopt, true);
    // A failed connect, or a connect where no system proxy is asked, answers with the connect's
    // own result. Otherwise the answer is the status after enable_system_proxy.
    if (!connected || !system_proxy) co_return status_or_error(std::move(connected));
    // The switch sends "status-changed" for the key that held the system proxy before.
    co_return status_or_error(co_await state.enable_system_proxy(id));
}

JsonResult disconnect(AppState& state, std::int64_t id) {
    co_return null_or_error(co_await state.disconnect_key(id));
}

JsonResult change_ip_now(AppState& state, std::int64_t id,
                         std::optional<std::int64_t> province_id) {
    co_return status_or_error(co_await state.change_ip(id, province_id, IpChangeSource::Manual));
}

JsonResult switch_system_proxy(AppState& state, std::optional<std::int64_t> id) {
    // A key id switches the system proxy to that key and answers with its status. No id turns the
    // system proxy off and answers null.
    if (id) co_return status_or_error(co_await state.enable_system_proxy(*id));
    co_return null_or_error(co_await state.disable_system_proxy());
}

JsonResult fix_connection(AppState& state) {
    co_return null_or_error(co_await state.fix_internet());
}

JsonResult install_helper(Runtime& runtime) {
    auto done = co_await runtime.run_blocking([] {});
    // The job's error message is kept, but its kind becomes systemProxy.
    if (!done) co_return unexpected(AppError("systemProxy", done.error().message));
    co_return OrderedJson(nullptr);
}

JsonResult test_proxy(AppState& state, std::int64_t id) {
    // These values are copied inside the block so the running lock is released before the network
    // checks are awaited.
    std::uint16_t port = 0;
    std::uint64_t instance = 0, generation = 0;
    {
        auto running = state.lock_running();
        const RunningKey* key = find_running_key(*running, id);
        // A key that is not running answers notConnected, and no network check is made.
        if (!key)
            co_return unexpected(
                AppError("notConnected", std::string(key_messages::kTestNotConnected)));
        port = key->forwarder.port();
        instance = key->instance;
        generation = key->upstream_generation;
    }
    const auto started = std::chrono::steady_clock::now();
    // A new strand on the current executor serialises the handlers of the two concurrent checks.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto [through, direct] = co_await asio::co_spawn(
        strand, check_both(*state.api, state.version, "http://127.0.0.1:" + std::to_string(port)),
        asio::use_awaitable);
    // The time runs until both checks finish, so a slow direct check also raises latencyMs.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();

    OrderedJson out = OrderedJson::object();
    const OrderedJson direct_ip = direct ? OrderedJson(*direct) : OrderedJson(nullptr);
    // When the proxy check fails, ok is false and ip and latency are null. directIp is still
    // reported if the direct check succeeded.
    if (!through) {
        out["ok"] = false;
        out["ip"] = nullptr;
        out["latencyMs"] = nullptr;
        out["directIp"] = direct_ip;
        out["message"] = key_messages::kProxyFailed;
        co_return out;
    }
    // same is false when the direct check failed, so a working proxy then reports ok=true. If both
    // checks see address A, ok is false and the message is kSameAddress.
    const bool same = direct && *direct == *through;
    out["ok"] = !same;
    out["ip"] = *through;
    out["latencyMs"] = elapsed;
    out["directIp"] = direct_ip;
    out["message"] = same ? key_messages::kSameAddress : key_messages::kProxyWorks;
    {
        // An address seen through an upstream that was replaced meanwhile is not this key's.
        auto running = state.lock_running();
        RunningKey* key = find_running_key(*running, id);
        // The key may have been disconnected or reconnected while the checks ran. A changed
        // instance or upstream generation means the address is discarded.
        if (key && key->instance == instance && key->upstream_generation == generation)
            key->public_ip = *through;
    }
    // The event is emitted even when the address was not stored.
    state.emit_status_changed(id);
    co_return out;
}

} // namespace qm::commands
