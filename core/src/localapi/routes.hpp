#pragma once
// The route handlers of the local API. Each takes the shared state and the request and returns
// the whole response; refusals are LocalApiError responses.
#include <boost/asio/awaitable.hpp>

#include "localapi/http.hpp"
#include "localapi/server_state.hpp"

namespace qm::localapi {

using boost::asio::awaitable;

// Outside /v1.
awaitable<Response> redirect_root(const ServerState& state, RouteRequest& request);
awaitable<Response> docs_index(const ServerState& state, RouteRequest& request);
awaitable<Response> docs_init_js(const ServerState& state, RouteRequest& request);
awaitable<Response> docs_swagger_ui_css(const ServerState& state, RouteRequest& request);
awaitable<Response> docs_swagger_ui_bundle_js(const ServerState& state, RouteRequest& request);
awaitable<Response> docs_license_txt(const ServerState& state, RouteRequest& request);
awaitable<Response> serve_openapi_json(const ServerState& state, RouteRequest& request);

// One stored Swagger UI file: as stored, gzip-encoded, to clients that accept gzip (406
// GZIP_REQUIRED otherwise); cached privately for an hour.
Response serve_gzip_asset(const RequestHead& head, bool gzipped, std::string_view bytes, std::string_view content_type);
// The embedded OpenAPI document, parsed once; its objects list their members in byte order.
const Json& openapi_document();

// Fallbacks.
Response route_not_found();
Response method_not_allowed();

// Status, account and system proxy.
awaitable<Response> get_status(const ServerState& state, RouteRequest& request);
awaitable<Response> get_account(const ServerState& state, RouteRequest& request);
awaitable<Response> get_system_proxy(const ServerState& state, RouteRequest& request);
awaitable<Response> enable_system_proxy(const ServerState& state, RouteRequest& request);
awaitable<Response> disable_system_proxy(const ServerState& state, RouteRequest& request);

// Single keys.
awaitable<Response> list_keys(const ServerState& state, RouteRequest& request);
awaitable<Response> get_key(const ServerState& state, RouteRequest& request);
awaitable<Response> update_key_note(const ServerState& state, RouteRequest& request);
awaitable<Response> start_key(const ServerState& state, RouteRequest& request);
awaitable<Response> stop_key(const ServerState& state, RouteRequest& request);
awaitable<Response> change_key_ip(const ServerState& state, RouteRequest& request);
awaitable<Response> get_key_ip(const ServerState& state, RouteRequest& request);
awaitable<Response> set_key_auto_rotate(const ServerState& state, RouteRequest& request);

// Bulk keys.
awaitable<Response> start_keys(const ServerState& state, RouteRequest& request);
awaitable<Response> stop_keys(const ServerState& state, RouteRequest& request);
awaitable<Response> change_keys_ip(const ServerState& state, RouteRequest& request);
awaitable<Response> set_keys_auto_rotate(const ServerState& state, RouteRequest& request);

// Ports, money, provinces.
awaitable<Response> list_ports(const ServerState& state, RouteRequest& request);
awaitable<Response> get_pricing(const ServerState& state, RouteRequest& request);
awaitable<Response> buy_keys(const ServerState& state, RouteRequest& request);
awaitable<Response> renew_key(const ServerState& state, RouteRequest& request);
awaitable<Response> get_topup(const ServerState& state, RouteRequest& request);
awaitable<Response> list_deposits(const ServerState& state, RouteRequest& request);
awaitable<Response> list_provinces(const ServerState& state, RouteRequest& request);
awaitable<Response> redeem_gift_code(const ServerState& state, RouteRequest& request);

} // namespace qm::localapi
