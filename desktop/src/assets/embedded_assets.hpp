#pragma once
// The web UI built into the program: a read-only map from request path to a brotli-compressed
// body with its content type and policy, plus the script hashes the policy lists.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qm::assets {

struct EmbeddedFile {
    std::string_view path; // "/index.html", "/assets/index-abc.js", ...
    std::string_view content_type;
    std::span<const unsigned char> compressed;
    std::size_t size; // decompressed
    std::string_view policy;
};

struct DocumentHashes {
    std::string_view path;
    std::span<const std::string_view> hashes; // of the document's inline scripts
};

struct EmbeddedAssetSet {
    std::span<const EmbeddedFile> files; // sorted by path
    std::span<const std::string_view> script_hashes;
    std::span<const DocumentHashes> documents;
};

// Generated at build time from the UI folder.
const EmbeddedAssetSet& embedded_assets();

// The file served at `path`; nullptr when there is none.
const EmbeddedFile* find_file(const EmbeddedAssetSet& set, std::string_view path);

// The plain bytes of a file.
Result<std::string, Failure> decompress(const EmbeddedFile& file);

} // namespace qm::assets
