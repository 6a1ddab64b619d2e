#pragma once
// What every request of the local API sees: the backend, the token cache, the embedded
// documentation files and the bound port. Copied per request: two reference counts and plain
// values.
#include <cstdint>
#include <memory>
#include <string_view>

#include "localapi/backend.hpp"
#include "localapi/token_cache.hpp"

namespace qm::localapi {

// Static data embedded in the program, never copied.
struct DocsAssets {
    std::string_view swagger_bundle; // gzip-compressed
    std::string_view swagger_css;    // gzip-compressed
    std::string_view license_text;
    bool gzipped = true;
};

struct ServerState {
    std::shared_ptr<LocalApiBackend> backend;
    std::shared_ptr<TokenCache> token;
    DocsAssets docs;
    std::uint16_t port = 0;
};

} // namespace qm::localapi
