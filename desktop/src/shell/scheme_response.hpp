#pragma once
// What our URI scheme answers for a request path: the embedded file with its content type and
// policy, or not found. Kept free of the toolkit so it can be checked as a table.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/embedded_assets.hpp"

namespace qm::shell {

struct SchemeResponse {
    int status = 404;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// `host` is the request's host; only our own host is served. "/" is the page.
SchemeResponse scheme_response(const assets::EmbeddedAssetSet& set, std::string_view host,
                               std::string_view path);

} // namespace qm::shell
