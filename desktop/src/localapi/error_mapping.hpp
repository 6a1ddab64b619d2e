#pragma once
// The one conversion of the application's errors into the local API's: each AppError kind has a
// stable code and an HTTP status; the service's own refusals keep their 4xx status and code.
#include "localapi/local_api_error.hpp"
#include "state/app_error.hpp"

namespace qm {

localapi::LocalApiError to_local_api_error(AppError error);

} // namespace qm
