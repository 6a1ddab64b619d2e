#pragma once
// The direct list: target hosts that a forwarder reaches without the upstream proxy.
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The service's own domain; its API and its subdomains never go through a customer's key.
inline constexpr std::string_view kServiceDomain = "quillmark.vn";

// Splits each entry at ';', ',', CR, LF, space and tab, trims the pieces, lower-cases ASCII
// letters, and drops empty pieces and repeats. The same rule turns the bypass setting into a list.
std::vector<std::string> split_direct_entries(const std::vector<std::string>& entries);

// "localhost", "127.0.0.1", "<local>", the service domain and "*." + the service domain.
std::vector<std::string> built_in_direct_list();

// The host as the list sees it: surrounding white space, leading '[' and trailing ']' removed,
// ASCII letters lower-cased.
std::string normalize_route_host(std::string_view host);

// True when the first matching entry exists. "<local>" matches a host with neither '.' nor ':';
// any other entry is a pattern where '*' matches any run of bytes.
bool matches_direct_list(std::string_view normalized_host, const std::vector<std::string>& list);

bool wildcard_match(std::string_view pattern, std::string_view text);

} // namespace qm
