/*
 * Builds the one route table of the local API. Each entry pairs a path pattern with its methods,
 * an operation id and a handler. The Router is a function-local static, so it is built on first
 * call and shared afterwards, and routes() returns the entries in the order written here. /v1
 * entries carry operation ids, while /, the documentation files and /openapi.json carry empty
 * ones.
 */
#include "localapi/router.hpp"
#include "localapi/routes.hpp"

namespace qm::localapi {

const Router& api_router() {
    using http::verb;
    // /v1/keys/start and /v1/keys/{id} both have three segments, and the literal route wins in
    // match(). Any method on /v1/keys/start therefore resolves to the start route, never to
    // getKey. "/docs" and "/docs/" split into different segments, so each needs its own entry.
    static const Router router({
        {"/v1/status", {{verb::get, "getStatus", get_status}}},
        {"/v1/account", {{verb::get, "getAccount", get_account}}},
        {"/v1/keys", {{verb::get, "listKeys", list_keys}}},
        {"/v1/keys/start", {{verb::post, "startKeys", start_keys}}},
        {"/v1/keys/stop", {{verb::post, "stopKeys", stop_keys}}},
        {"/v1/keys/change-ip", {{verb::post, "changeKeysIp", change_keys_ip}}},
        {"/v1/keys/auto-rotate", {{verb::put, "setKeysAutoRotate", set_keys_auto_rotate}}},
        {"/v1/keys/buy", {{verb::post, "buyKeys", buy_keys}}},
        {"/v1/keys/{id}", {{verb::get, "getKey", get_key}, {verb::patch, "updateKeyNote", update_key_note}}},
        {"/v1/keys/{id}/start", {{verb::post, "startKey", start_key}}},
        {"/v1/keys/{id}/stop", {{verb::post, "stopKey", stop_key}}},
        {"/v1/keys/{id}/change-ip", {{verb::post, "changeKeyIp", change_key_ip}}},
        {"/v1/keys/{id}/ip", {{verb::get, "getKeyIp", get_key_ip}}},
        {"/v1/keys/{id}/auto-rotate", {{verb::put, "setKeyAutoRotate", set_key_auto_rotate}}},
        {"/v1/keys/{id}/renew", {{verb::post, "renewKey", renew_key}}},
        {"/v1/ports", {{verb::get, "listPorts", list_ports}}},
        {"/v1/system-proxy",
         {{verb::get, "getSystemProxy", get_system_proxy},
          {verb::put, "enableSystemProxy", enable_system_proxy},
          {verb::delete_, "disableSystemProxy", disable_system_proxy}}},
        {"/v1/provinces", {{verb::get, "listProvinces", list_provinces}}},
        {"/v1/pricing", {{verb::get, "getPricing", get_pricing}}},
        {"/v1/topup", {{verb::get, "getTopup", get_topup}}},
        {"/v1/deposits", {{verb::get, "listDeposits", list_deposits}}},
        {"/v1/gift-code/redeem", {{verb::post, "redeemGiftCode", redeem_gift_code}}},
        {"/", {{verb::get, "", redirect_root}}},
        {"/docs", {{verb::get, "", docs_index}}},
        {"/docs/", {{verb::get, "", docs_index}}},
        {"/docs/init.js", {{verb::get, "", docs_init_js}}},
        {"/docs/swagger-ui.css", {{verb::get, "", docs_swagger_ui_css}}},
        {"/docs/swagger-ui-bundle.js", {{verb::get, "", docs_swagger_ui_bundle_js}}},
        {"/docs/LICENSE.txt", {{verb::get, "", docs_license_txt}}},
        {"/openapi.json", {{verb::get, "", serve_openapi_json}}},
    });
    return router;
}

} // namespace qm::localapi
