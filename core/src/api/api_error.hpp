#pragma once
// The error of every call of the service's web API, with a message for the user.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {
namespace http {
struct TransportError;
}

enum class ApiErrorKind : std::uint8_t {
    Network = 0,
    Http = 1,
    Unauthorized = 2,
    SessionExpired = 3,
    NotLoggedIn = 4,
    Blocked = 5,
    RateLimited = 6,
    InsufficientBalance = 7,
    Parse = 8,
};

// "network", "http", "unauthorized", ...: the names the application's own errors carry.
std::string_view api_error_kind_name(ApiErrorKind kind);

struct ApiError {
    ApiErrorKind kind = ApiErrorKind::Network;
    std::optional<std::uint16_t> status;
    std::string message;
    std::optional<std::string> code;
    std::optional<std::uint64_t> retry_after;
    std::optional<std::string> can_change_at;

    ApiError() = default;
    ApiError(ApiErrorKind k, std::string msg)
        : kind(k)
        , message(std::move(msg)) {}

    // An exchange that produced no usable response: the time-out or the connection message.
    static ApiError from_transport(const http::TransportError& error);

    // What a log line or an error report shows: the message alone.
    const std::string& display() const { return message; }

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The service's errors by the name the rest of the program uses for them.
using ServiceError = ApiError;

namespace api_messages {
inline constexpr std::string_view kTimeout = "Máy chủ phản hồi quá lâu. Kiểm tra mạng và thử lại.";
inline constexpr std::string_view kConnect =
    "Không kết nối được tới Quillmark. Kiểm tra mạng và thử lại.";
inline constexpr std::string_view kInvalidText =
    "Dữ liệu gửi đi chứa ký tự không hợp lệ (xuống dòng hoặc NUL).";
inline constexpr std::string_view kNotLoggedIn = "Bạn cần đăng nhập.";
inline constexpr std::string_view kSessionExpired =
    "Phiên đăng nhập đã hết hạn, vui lòng đăng nhập lại.";
inline constexpr std::string_view kBadRefreshReply = "Phản hồi làm mới phiên không hợp lệ.";
inline constexpr std::string_view kHtmlInsteadOfData =
    "Máy chủ trả về trang web thay vì dữ liệu. Thử lại sau ít phút.";
inline constexpr std::string_view kInvalidReply = "Phản hồi từ máy chủ không hợp lệ.";
inline constexpr std::string_view kAntiBot =
    "Kết nối tới Quillmark đang bị chặn tạm thời. Thử lại sau ít phút hoặc liên hệ hỗ trợ.";
inline constexpr std::string_view kInvalidData = "Dữ liệu không hợp lệ: ";
inline constexpr std::string_view kIpCheckFailed = "Không kiểm tra được IP.";
inline constexpr std::string_view kKeychainPrefix =
    "không truy cập được kho mật khẩu của hệ điều hành: ";
} // namespace api_messages

} // namespace qm
