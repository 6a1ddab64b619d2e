/*
 * Turns an AppError into a local API error by its kind. Kind "http" keeps a service status from
 * 400 to 499 with its code passed through rejected_code_or_default, and any other or missing
 * status becomes 502. The named kinds take a fixed code and status from a table, and an unknown
 * kind becomes 500 INTERNAL_ERROR. The message and retry_after are carried over in every case.
 */
#include "localapi/error_mapping.hpp"

#include <array>
#include <string_view>

namespace qm {

namespace {

struct KindMapping {
    std::string_view kind;
    std::string_view code;
    std::uint16_t status;
};

// Searched from the front, so the first matching kind wins; three sign-in kinds share
// NOT_LOGGED_IN with 403, and the array size must equal the entry count.
constexpr std::array<KindMapping, 19> kKinds{{
    {"busy", "BUSY", 409},
    {"noIp", "NO_IP_AVAILABLE", 503},
    {"port", "PORT_UNAVAILABLE", 409},
    {"empty", "NOTHING_TO_DO", 409},
    {"parse", "QUILLMARK_BAD_RESPONSE", 502},
    {"expired", "KEY_EXPIRED", 409},
    {"network", "QUILLMARK_UNREACHABLE", 502},
    {"blocked", "QUILLMARK_BLOCKED", 502},
    {"notFound", "KEY_NOT_FOUND", 404},
    {"validation", "VALIDATION_ERROR", 400},
    {"rateLimited", "RATE_LIMITED", 429},
    {"notLoggedIn", "NOT_LOGGED_IN", 403},
    {"unauthorized", "NOT_LOGGED_IN", 403},
    {"sessionExpired", "NOT_LOGGED_IN", 403},
    {"needsHelper", "NEEDS_HELPER", 409},
    {"unsupported", "UNSUPPORTED", 501},
    {"systemProxy", "SYSTEM_PROXY_ERROR", 500},
    {"notConnected", "KEY_NOT_RUNNING", 409},
    {"insufficientBalance", "INSUFFICIENT_BALANCE", 402},
}};

} // namespace

localapi::LocalApiError to_local_api_error(AppError error) {
    localapi::LocalApiError out;
    out.message = std::move(error.message);
    out.retry_after = error.retry_after;
    if (error.kind == "http") {
        // A status such as 302 or 500, or none at all, falls to 502 with its code passed through
        // error_code_or_default.
        if (error.status && *error.status >= 400 && *error.status <= 499) {
            out.status = *error.status;
            out.code = localapi::rejected_code_or_default(std::move(error.code));
        } else {
            out.status = 502;
            out.code = localapi::error_code_or_default(std::move(error.code));
        }
        return out;
    }
    for (const auto& mapping : kKinds) {
        if (mapping.kind == error.kind) {
            out.status = mapping.status;
            out.code = mapping.code;
            return out;
        }
    }
    // Reached for any kind not in the table, an empty kind included.
    out.status = 500;
    out.code = "INTERNAL_ERROR";
    return out;
}

} // namespace qm
