#include "shell/scheme_response.hpp"

namespace qm::shell {

SchemeResponse scheme_response(const assets::EmbeddedAssetSet& set, std::string_view host,
                               std::string_view path) {
    SchemeResponse response;
    if (host != "app") return response;
    const auto* file = assets::find_file(set, path == "/" ? "/index.html" : path);
    if (!file) return response;
    auto body = assets::decompress(*file);
    if (!body) {
        response.status = 500;
        return response;
    }
    response.status = 200;
    response.content_type = file->content_type;
    response.body = std::move(*body);
    // The content type is repeated as a header: with nosniff, a stylesheet is refused when the
    // header map lacks it, whatever the response's own content type says.
    response.headers = {
        {"Content-Type", std::string(file->content_type)},
        {"Content-Security-Policy", std::string(file->policy)},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"},
    };
    return response;
}

} // namespace qm::shell
