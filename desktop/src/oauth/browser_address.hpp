#pragma once
// Where the browser is sent to sign in with Google, and whose sign-in page it is.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qm::oauth {

// The service's own tenant, used when the API base names no host.
inline constexpr std::string_view kDefaultTenant = "quillmark";

// The host of the API base (a final "/api" cut off first), without scheme, port or path; the
// default tenant when the base does not read as a URL with a host.
std::string tenant_for_api_base(std::string_view api_base);

// `page` with "tenant", "desktop_port" and "desktop_challenge" appended to its query in that
// order, form-encoded. Fails when `page` is no http or https URL: nothing else is handed to the
// system's opener.
Result<std::string, std::string> google_browser_address(std::string_view page,
                                                        std::string_view tenant, std::uint16_t port,
                                                        std::string_view challenge);

} // namespace qm::oauth
