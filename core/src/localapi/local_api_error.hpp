#pragma once
// The one error value of the local API: the guard, the fallbacks, the readers, the routes and the
// backend all refuse with it, and it becomes a response with an `Error` JSON body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "localapi/http.hpp"
#include "util/json.hpp"

namespace qm::localapi {

struct LocalApiError {
    std::uint16_t status = 500;
    std::string code;
    std::string message;
    std::optional<std::uint64_t> retry_after;
    std::optional<std::string> can_change_at;

    // A fixed message (`LocalApiError::new` elsewhere: `new` is taken in C++).
    static LocalApiError make(std::uint16_t status, std::string_view code, std::string_view message);
    // A message built at run time.
    static LocalApiError with_message(std::uint16_t status, std::string_view code,
                                      std::string message);
    // 404 KEY_NOT_FOUND "Không tìm thấy key #{id} trong tài khoản."
    static LocalApiError key_not_found(std::int64_t id);

    Response into_response() &&;

    friend bool operator==(const LocalApiError&, const LocalApiError&) = default;
};

// The registry's reason phrase of a status; "Error" outside 100..999 or without one.
std::string_view reason_phrase(unsigned status);

// {"statusCode", "error", "code", "message"[, "retryAfter"][, "canChangeAt"]}
OrderedJson error_body(const LocalApiError& error);

// The service's own code, or the local API's default for it.
std::string error_code_or_default(std::optional<std::string> code);
std::string rejected_code_or_default(std::optional<std::string> code);

} // namespace qm::localapi
