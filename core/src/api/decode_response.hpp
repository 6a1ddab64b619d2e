#pragma once
// Turns an HTTP response of the service into the JSON value of a success or an ApiError.
#include "api/api_error.hpp"
#include "http/http_types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qm {

Result<Json, ApiError> decode_response(http::Response response);

} // namespace qm
