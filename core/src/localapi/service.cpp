/*
 * Turns one parsed request head into a complete response, read only through `BodySource` when a
 * handler asks for the body. It runs the guard first, then the path lookup, then the method
 * lookup, and calls the handler only when all three pass. Every outcome then gets the same
 * finishing: Allow where needed, security headers, version, body stripping for HEAD, and a log
 * line with the time taken.
 */
#include "localapi/service.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "localapi/localapi_log.hpp"

#include "localapi/guard.hpp"
#include "localapi/local_api_error.hpp"
#include "localapi/router.hpp"
#include "localapi/routes.hpp"

namespace qm::localapi {

Response route_not_found() {
    return LocalApiError::make(404, "ROUTE_NOT_FOUND", "Không có endpoint này. Xem /docs.").into_response();
}

Response method_not_allowed() {
    return LocalApiError::make(405, "METHOD_NOT_ALLOWED", "Endpoint không hỗ trợ phương thức này. Xem /docs.")
        .into_response();
}

// Called by the server on an unparsable head without going through `serve_request`, so it adds the
// security headers itself; 431 marks a head over the size limit.
Response bad_request_response(bool head_too_large) {
    auto error = LocalApiError::make(head_too_large ? 431 : 400, "BAD_REQUEST", "Yêu cầu HTTP không hợp lệ.");
    Response res = std::move(error).into_response();
    add_security_headers(res);
    return res;
}

boost::asio::awaitable<Response> serve_request(const ServerState& state, const RequestHead& head,
                                               BodySource& body) {
    const auto started = std::chrono::steady_clock::now();
    const std::string_view method = head.method_string();
    const Target target = split_target(head.target());

    const auto match = api_router().match(target.path);
    const Operation* operation = match ? Router::find(*match->route, head.method()) : nullptr;

    Response res;
    // The guard outranks the route outcome, so even an unknown path or wrong method gets the
    // refusal, and the body stays unread.
    if (auto refusal = guard_refusal(state, head, target)) {
        localapi_log().info("local api refused {} {}: {}", method, target.path, refusal->code);
        res = std::move(*refusal).into_response();
    } else if (!match) {
        res = route_not_found();
    } else if (!operation) {
        res = method_not_allowed();
    } else {
        RouteRequest request{head, target.path, target.query, match->id, body};
        res = co_await operation->handler(state, request);
    }
    // A refusal on a matched path with an unsupported method also gets Allow; an Allow already set
    // is kept.
    if (match && !operation && res.find(http::field::allow) == res.end())
        res.set(http::field::allow, Router::allow(*match->route));
    add_security_headers(res);
    // An HTTP/1.0 request is answered as 1.0; any other version as 1.1.
    res.version(head.version() == 10 ? 10 : 11);
    if (head.method() == http::verb::head) {
        // The GET answer's headers, Content-Length included, without its body.
        const auto length = res.body().size();
        // A Content-Length already set is kept; otherwise a 512-byte GET body gives
        // Content-Length: 512 and an empty body.
        if (res.find(http::field::content_length) == res.end()) res.content_length(length);
        res.body().clear();
    }

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const unsigned status = res.result_int();
    // Successful GETs log at debug so routine polling stays quiet; everything else logs at info.
    if (status >= 200 && status <= 299 && head.method() == http::verb::get)
        localapi_log().debug("local api {} {} → {} ({} ms)", method, target.path, status, ms);
    else
        localapi_log().info("local api {} {} → {} ({} ms)", method, target.path, status, ms);
    co_return res;
}

} // namespace qm::localapi
