// The bulk key routes: one operation over a list of keys, at most eight backend calls at a time,
// one row per distinct id in the order sent; a key's failure never fails the request.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "localapi/request_reading.hpp"
#include "localapi/routes.hpp"

namespace qm::localapi {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kBulkConcurrency = 8;

using Outcome = ApiResult<Key>;
using KeyOperation = std::function<awaitable<Outcome>(std::int64_t)>;

struct BulkRun {
    std::vector<std::int64_t> ids;
    KeyOperation operation;
    std::vector<std::optional<Outcome>> outcomes;
    std::size_t next = 0; // the next position a worker takes; workers share the request's strand
};

awaitable<void> bulk_worker(std::shared_ptr<BulkRun> run) {
    for (;;) {
        const std::size_t position = run->next++;
        if (position >= run->ids.size()) co_return;
        run->outcomes[position] = co_await run->operation(run->ids[position]);
    }
}

OrderedJson bulk_result(const std::vector<std::pair<std::int64_t, Outcome>>& rows) {
    std::uint64_t succeeded = 0;
    OrderedJson results = OrderedJson::array();
    for (const auto& [id, outcome] : rows) {
        OrderedJson row = OrderedJson::object();
        row["id"] = id;
        row["ok"] = outcome.has_value();
        if (outcome) {
            ++succeeded;
            row["key"] = to_json(*outcome);
        } else {
            row["error"] = error_body(outcome.error());
        }
        results.push_back(std::move(row));
    }
    OrderedJson out = OrderedJson::object();
    out["succeeded"] = succeeded;
    out["failed"] = rows.size() - succeeded;
    out["results"] = std::move(results);
    return out;
}

} // namespace

// min(8, n) workers, each taking the next position until none is left; the rows come back in
// id order whatever the finishing order.
awaitable<OrderedJson> run_bulk(std::vector<std::int64_t> ids, KeyOperation operation) {
    auto run = std::make_shared<BulkRun>();
    run->outcomes.resize(ids.size());
    run->ids = std::move(ids);
    run->operation = std::move(operation);
    const auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, bulk_worker(run), asio::deferred));
    std::vector<Op> workers;
    for (std::size_t i = 0; i < std::min(kBulkConcurrency, run->ids.size()); ++i)
        workers.push_back(asio::co_spawn(executor, bulk_worker(run), asio::deferred));
    co_await asio::experimental::make_parallel_group(std::move(workers))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    std::vector<std::pair<std::int64_t, Outcome>> rows;
    rows.reserve(run->ids.size());
    for (std::size_t i = 0; i < run->ids.size(); ++i) {
        Outcome outcome = run->outcomes[i] ? std::move(*run->outcomes[i])
                                           : unexpected(LocalApiError::make(500, "INTERNAL_ERROR", "Thao tác bị huỷ."));
        rows.emplace_back(run->ids[i], std::move(outcome));
    }
    co_return bulk_result(rows);
}

awaitable<Response> start_keys(const ServerState& state, RouteRequest& request) {
    auto body = co_await read_json_body<StartManyBody>(request);
    if (!body) co_return std::move(body.error()).into_response();
    auto ids = validate_ids(std::move(body->ids));
    if (!ids) co_return std::move(ids.error()).into_response();
    auto province = validate_province(body->province_id);
    if (!province) co_return std::move(province.error()).into_response();
    auto backend = state.backend;
    if (!body->start_port) {
        // Each operation is a named local: g++ 12 frees a lambda temporary inside a co_await's
        // operand too early.
        KeyOperation start = [backend, p = *province](std::int64_t id) { return backend->start_key(id, p); };
        OrderedJson result = co_await run_bulk(std::move(*ids), std::move(start));
        co_return json_response(result);
    }
    // A block of consecutive ports from startPort: one call lays them out, then each key is read.
    const std::size_t n = ids->size();
    if (*body->start_port < 1024 || *body->start_port + n - 1 > 65535)
        co_return LocalApiError::with_message(400, "INVALID_PORT", fmt::format("Dải {} cổng phải nằm trong 1024–65535.", n))
            .into_response();
    auto started = co_await backend->start_keys(*ids, *body->start_port);
    if (!started) co_return std::move(started.error()).into_response();
    std::vector<std::pair<std::int64_t, Outcome>> rows;
    for (auto& entry : *started) {
        if (entry.error) rows.emplace_back(entry.id, unexpected(std::move(*entry.error)));
        else {
            Outcome key = co_await backend->get_key(entry.id);
            rows.emplace_back(entry.id, std::move(key));
        }
    }
    co_return json_response(bulk_result(rows));
}

awaitable<Response> stop_keys(const ServerState& state, RouteRequest& request) {
    auto body = co_await read_json_body<IdsBody>(request);
    if (!body) co_return std::move(body.error()).into_response();
    auto ids = validate_ids(std::move(body->ids));
    if (!ids) co_return std::move(ids.error()).into_response();
    auto backend = state.backend;
    KeyOperation stop = [backend](std::int64_t id) { return backend->stop_key(id); };
    OrderedJson result = co_await run_bulk(std::move(*ids), std::move(stop));
    co_return json_response(result);
}

awaitable<Response> change_keys_ip(const ServerState& state, RouteRequest& request) {
    auto body = co_await read_json_body<ChangeManyBody>(request);
    if (!body) co_return std::move(body.error()).into_response();
    auto ids = validate_ids(std::move(body->ids));
    if (!ids) co_return std::move(ids.error()).into_response();
    auto province = validate_province(body->province_id);
    if (!province) co_return std::move(province.error()).into_response();
    auto backend = state.backend;
    KeyOperation change = [backend, p = *province](std::int64_t id) { return backend->change_ip(id, p); };
    OrderedJson result = co_await run_bulk(std::move(*ids), std::move(change));
    co_return json_response(result);
}

awaitable<Response> set_keys_auto_rotate(const ServerState& state, RouteRequest& request) {
    auto body = co_await read_json_body<AutoRotateManyBody>(request);
    if (!body) co_return std::move(body.error()).into_response();
    auto ids = validate_ids(std::move(body->ids));
    if (!ids) co_return std::move(ids.error()).into_response();
    auto seconds = validate_interval(body->interval_seconds);
    if (!seconds) co_return std::move(seconds.error()).into_response();
    auto backend = state.backend;
    KeyOperation rotate = [backend, s = *seconds](std::int64_t id) { return backend->set_auto_rotate(id, s); };
    OrderedJson result = co_await run_bulk(std::move(*ids), std::move(rotate));
    co_return json_response(result);
}

} // namespace qm::localapi
