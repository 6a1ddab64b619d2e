/*
 * Turns one service response into a JSON value or an ApiError. A failed body read wins over any
 * status. A 2xx reply yields parsed JSON, or a Blocked or Parse error. Any other status yields an
 * error whose message, kind and extra members come from the body when it parses as a JSON object.
 */
#include "api/decode_response.hpp"

#include <cmath>

#include "util/utf8.hpp"

namespace qm {
namespace {

// Tab and 0x20–0x7E only; one other byte discards the whole header, so content_type stays empty
// and html is false.
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    }
    return true;
}

std::string status_message(unsigned status) {
    switch (status) {
    case 401:
        return "Phiên đăng nhập không hợp lệ.";
    case 404:
        return "Không tìm thấy dữ liệu.";
    case 429:
        return "Bạn thao tác quá nhanh, vui lòng đợi.";
    default:
        break;
    }
    // Fallback text when the body has no usable message: 503 gets the server-trouble text, while
    // 418 gives "Lỗi 418".
    if (status >= 500 && status <= 599) return "Máy chủ đang gặp sự cố, vui lòng thử lại sau.";
    return "Lỗi " + std::to_string(status);
}

} // namespace

Result<Json, ApiError> decode_response(http::Response response) {
    const unsigned status = response.status;
    std::string content_type;
    if (auto ct = response.header("Content-Type"); ct && visible_ascii(*ct))
        content_type = std::string(*ct);
    if (response.body_error) return std::unexpected(ApiError::from_transport(*response.body_error));
    const std::string body = utf8_lossy(response.body);
    const bool html = content_type.find("text/html") != std::string::npos;

    if (status >= 200 && status <= 299) {
        // An empty or blank 2xx body is a success carrying JSON null, not a parse error.
        if (utf8_trim(body).empty()) return Json(nullptr);
        if (auto value = parse_json(body)) return std::move(*value);
        // HTML is only consulted once JSON parsing has failed.
        if (html)
            return std::unexpected(
                ApiError(ApiErrorKind::Blocked, std::string(api_messages::kHtmlInsteadOfData)));
        return std::unexpected(
            ApiError(ApiErrorKind::Parse, std::string(api_messages::kInvalidReply)));
    }

    ApiError error;
    error.status = static_cast<std::uint16_t>(status);
    // All three must hold: HTML content type, a challenge-page marker in the body, and status 403,
    // 429 or 503. A 502 HTML page falls through to the generic path.
    if (html &&
        (body.find("cf-") != std::string::npos || body.find("Cloudflare") != std::string::npos ||
         body.find("Just a moment") != std::string::npos) &&
        (status == 403 || status == 429 || status == 503)) {
        error.kind = ApiErrorKind::Blocked;
        error.message = std::string(api_messages::kAntiBot);
        return std::unexpected(std::move(error));
    }

    // A body that is not JSON leaves value null, so message and extras fall back below.
    Json value = nullptr;
    if (auto parsed = parse_json(body)) value = std::move(*parsed);

    bool have_message = false;
    if (value.is_object()) {
        if (auto it = value.find("message"); it != value.end()) {
            if (it->is_string()) {
                error.message = it->get<std::string>();
                have_message = true;
            } else if (it->is_array()) {
                // String elements are joined with "; ", others skipped: ["a", 1, "b"] gives "a;
                // b". An array of no strings still counts as a message, an empty one.
                std::string joined;
                bool first = true;
                for (const auto& element : *it) {
                    if (!element.is_string()) continue;
                    if (!first) joined += "; ";
                    joined += element.get<std::string>();
                    first = false;
                }
                error.message = std::move(joined);
                have_message = true;
            }
        }
    }
    if (!have_message) error.message = status_message(status);

    // Status decides first: 401 and 429 win over the message. The balance prefix is tested on the
    // final message, fallback text included.
    if (status == 401) {
        error.kind = ApiErrorKind::Unauthorized;
    } else if (status == 429) {
        error.kind = ApiErrorKind::RateLimited;
    } else if (error.message.starts_with("Số dư không đủ")) {
        error.kind = ApiErrorKind::InsufficientBalance;
    } else {
        error.kind = ApiErrorKind::Http;
    }

    if (value.is_object()) {
        if (auto it = value.find("code"); it != value.end() && it->is_string())
            error.code = it->get<std::string>();
        if (auto it = value.find("retryAfter"); it != value.end()) {
            // A negative integer is neither unsigned nor float, so it is ignored. 30.0 gives 30,
            // while 2.5 is dropped.
            if (it->is_number_unsigned()) {
                error.retry_after = it->get<std::uint64_t>();
            } else if (it->is_number_float()) {
                // Range and wholeness first: casting an out-of-range double is undefined.
                const double d = it->get<double>();
                if (d >= 0 && d < 18446744073709551616.0 && std::trunc(d) == d)
                    error.retry_after = static_cast<std::uint64_t>(d);
            }
        }
        if (auto it = value.find("canChangeAt"); it != value.end() && it->is_string())
            error.can_change_at = it->get<std::string>();
    }
    return std::unexpected(std::move(error));
}

} // namespace qm
