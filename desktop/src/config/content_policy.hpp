#pragma once
// The content security policy of the page. The fixed directives live here once, so the build-time
// asset generator (which writes the policy into each document's <meta>) and the scheme handler
// (which sends it as a header) can never disagree.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::config {

struct PolicyDirective {
    std::string_view name;
    std::span<const std::string_view> sources;
};

// The page's policy before script hashes are merged in, in the order it is written.
std::span<const PolicyDirective> base_policy();

// The policy text for a response: the base directives, then `script-src 'self'` with the script
// hashes (CSP source form, "'sha256-...'"). An empty hash list still yields the script-src
// directive, so no inline script runs unless its hash was listed.
std::string content_policy(std::span<const std::string> script_hashes);

// "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string sha256_source(std::string_view bytes);

} // namespace qm::config
