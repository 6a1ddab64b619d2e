#include "api/api_error.hpp"

#include "http/http_types.hpp"

namespace qm {

std::string_view api_error_kind_name(ApiErrorKind kind) {
    switch (kind) {
    case ApiErrorKind::Network:
        return "network";
    case ApiErrorKind::Http:
        return "http";
    case ApiErrorKind::Unauthorized:
        return "unauthorized";
    case ApiErrorKind::SessionExpired:
        return "sessionExpired";
    case ApiErrorKind::NotLoggedIn:
        return "notLoggedIn";
    case ApiErrorKind::Blocked:
        return "blocked";
    case ApiErrorKind::RateLimited:
        return "rateLimited";
    case ApiErrorKind::InsufficientBalance:
        return "insufficientBalance";
    case ApiErrorKind::Parse:
        return "parse";
    }
    return "http";
}

ApiError ApiError::from_transport(const http::TransportError& error) {
    // Text typed by the user (an API key) that cannot go into a header: say so, rather than
    // blame the network.
    if (error.kind == http::TransportError::Kind::InvalidText)
        return ApiError(ApiErrorKind::Network, std::string(api_messages::kInvalidText));
    return ApiError(
        ApiErrorKind::Network,
        std::string(error.is_timeout() ? api_messages::kTimeout : api_messages::kConnect));
}

} // namespace qm
