#pragma once
// The documentation files embedded at build time: Swagger UI's bundle and stylesheet (stored
// gzip-compressed), its licence text, and the OpenAPI document's text.
#include <string_view>

#include "localapi/server_state.hpp"

namespace qm::localapi {

DocsAssets embedded_docs_assets();
std::string_view embedded_openapi_text();

} // namespace qm::localapi
