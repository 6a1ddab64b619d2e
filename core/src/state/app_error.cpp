/*
 * Turns service-client and system-proxy errors into the AppError the page receives, and writes an
 * AppError out as ordered JSON.
 */
#include "state/app_error.hpp"

#include "api/api_error.hpp"
#include "sysproxy/sys_proxy_error.hpp"

namespace qm {

AppError AppError::from(const ApiError& error) {
    // The kind is the service error kind's name; status, retry time and code are copied alongside,
    // and nothing else is.
    AppError out(std::string(api_error_kind_name(error.kind)), error.message);
    out.status = error.status;
    out.retry_after = error.retry_after;
    out.code = error.code;
    return out;
}

AppError AppError::from(const SysProxyError& error) {
    const char* kind = "systemProxy";
    // Any kind besides these two stays "systemProxy".
    if (error.kind == SysProxyError::Kind::Unsupported) kind = "unsupported";
    if (error.kind == SysProxyError::Kind::NeedsHelper) kind = "needsHelper";
    return AppError(kind, error.display());
}

OrderedJson to_json(const AppError& error) {
    OrderedJson out = OrderedJson::object();
    out["kind"] = error.kind;
    out["message"] = error.message;
    // A missing value is written as an explicit null, so the page always sees all five keys.
    out["status"] = error.status ? OrderedJson(*error.status) : OrderedJson(nullptr);
    out["retryAfter"] = error.retry_after ? OrderedJson(*error.retry_after) : OrderedJson(nullptr);
    out["code"] = error.code ? OrderedJson(*error.code) : OrderedJson(nullptr);
    return out;
}

} // namespace qm
