// getStatus, getAccount and the system-proxy routes.
#include "localapi/request_reading.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "localapi/routes.hpp"

namespace qm::localapi {

// The status is the backend's synchronous snapshot, so nothing is awaited and the coroutine only
// wraps the JSON.
awaitable<Response> get_status(const ServerState& state, RouteRequest&) {
    co_return json_response(to_json(state.backend->status()));
}

awaitable<Response> get_account(const ServerState& state, RouteRequest&) {
    // account() can fail, and its error becomes the response unchanged, so the client sees the
    // backend's own status and code.
    auto user = co_await state.backend->account();
    if (!user) co_return std::move(user.error()).into_response();
    co_return json_response(account_json(*user));
}

awaitable<Response> get_system_proxy(const ServerState& state, RouteRequest&) {
    co_return json_response(to_json(state.backend->status().system_proxy));
}

namespace {

// There is one 64-bit field named keyId, and the body reader fills the FieldValue list in this
// order, which is why from reads f[0].
constexpr std::array kSystemProxyFields{FieldSpec{"keyId", FieldKind::I64}};

struct SystemProxyBody {
    std::optional<std::int64_t> key_id;
    static const RecordSpec& spec() {
        static const RecordSpec s{"SystemProxyBody", kSystemProxyFields};
        return s;
    }
    // An absent keyId stays nullopt, so enable_system_proxy can catch both a missing id and one
    // below 1 with a single check.
    static SystemProxyBody from(std::vector<FieldValue>& f) {
        return {f[0].present() ? std::optional(f[0].i64) : std::nullopt};
    }
};

} // namespace

awaitable<Response> enable_system_proxy(const ServerState& state, RouteRequest& request) {
    auto body = co_await read_json_body<SystemProxyBody>(request);
    if (!body) co_return std::move(body.error()).into_response();
    // A missing keyId and values such as 0 or -3 both give 400 INVALID_ID; turning the proxy off
    // goes through the DELETE route.
    if (!body->key_id || *body->key_id < 1)
        co_return LocalApiError::make(400, "INVALID_ID",
                                      "Thiếu keyId. Để tắt proxy toàn máy dùng DELETE /v1/system-proxy.")
            .into_response();
    // Support is checked before the backend call, so an unsupported system answers 501 without
    // attempting anything.
    if (!state.backend->status().system_proxy.supported)
        co_return LocalApiError::make(501, "UNSUPPORTED", "Hệ điều hành này chưa hỗ trợ proxy toàn máy.")
            .into_response();
    auto done = co_await state.backend->enable_system_proxy(*body->key_id);
    if (!done) co_return std::move(done.error()).into_response();
    // Status is read again after the change, so the reply shows what the backend now reports
    // rather than what was asked for.
    co_return json_response(to_json(state.backend->status().system_proxy));
}

awaitable<Response> disable_system_proxy(const ServerState& state, RouteRequest&) {
    auto done = co_await state.backend->disable_system_proxy();
    if (!done) co_return std::move(done.error()).into_response();
    co_return json_response(to_json(state.backend->status().system_proxy));
}

} // namespace qm::localapi
