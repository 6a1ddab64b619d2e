#pragma once
// Turns the built web UI folder into the embedded asset set: each file brotli-compressed with its
// content type, the policy written into every HTML document's <head>, and the script hashes the
// policy lists. Used at build time by the generator; the pieces are separate so tests can feed
// them small documents.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qm::assets {

// The Content-Type for a file name, by extension; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view file_name);

// The text between <script ...> and </script> of every script element without a src attribute.
std::vector<std::string_view> inline_scripts(std::string_view html);

// The document with <meta http-equiv="Content-Security-Policy" content="policy"> as the first
// element of <head>. Fails when the document has no <head> or the policy holds a quote.
Result<std::string, Failure> with_policy_meta(std::string_view html, std::string_view policy);

struct PackedFile {
    std::string path; // request path, "/" + the path relative to the folder, '/'-separated
    std::string content_type;
    std::string body;       // what is served (documents carry the policy meta)
    std::string compressed; // brotli of body
    std::string policy;     // the policy sent with this file
};

struct PackedSet {
    std::vector<PackedFile> files;                         // sorted by path
    std::vector<std::string> script_hashes;                // one per script file, in path order
    std::vector<std::string> document_hash_paths;          // documents with inline scripts...
    std::vector<std::vector<std::string>> document_hashes; // ...and their inline script hashes
};

// Every regular file under `folder`. Fails when the folder is missing or has no index.html.
Result<PackedSet, Failure> pack_folder(const std::filesystem::path& folder);

// The C++ source that defines the embedded asset set (see assets/embedded_assets.hpp).
std::string generated_source(const PackedSet& set);

} // namespace qm::assets
