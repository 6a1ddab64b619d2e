// Routes registered in the table whose handlers are still to come: 501 until then.
#include "localapi/local_api_error.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "localapi/routes.hpp"

namespace qm::localapi {

namespace {
Response pending() {
    return LocalApiError::make(501, "NOT_IMPLEMENTED", "Chức năng này chưa có trong bản này.").into_response();
}
} // namespace

#define QM_PENDING_ROUTE(name) \
    awaitable<Response> name(const ServerState&, RouteRequest&) { co_return pending(); }

QM_PENDING_ROUTE(docs_swagger_ui_css)
QM_PENDING_ROUTE(docs_swagger_ui_bundle_js)
QM_PENDING_ROUTE(docs_license_txt)
QM_PENDING_ROUTE(serve_openapi_json)
QM_PENDING_ROUTE(start_keys)
QM_PENDING_ROUTE(stop_keys)
QM_PENDING_ROUTE(change_keys_ip)
QM_PENDING_ROUTE(set_keys_auto_rotate)
QM_PENDING_ROUTE(list_ports)
QM_PENDING_ROUTE(get_pricing)
QM_PENDING_ROUTE(buy_keys)
QM_PENDING_ROUTE(renew_key)
QM_PENDING_ROUTE(get_topup)
QM_PENDING_ROUTE(list_deposits)
QM_PENDING_ROUTE(list_provinces)
QM_PENDING_ROUTE(redeem_gift_code)

} // namespace qm::localapi
