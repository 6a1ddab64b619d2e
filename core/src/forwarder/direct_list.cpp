/*
 * Builds and queries the direct list. Entries are split on separators, trimmed, ASCII-lower-cased
 * and deduplicated. Hosts are trimmed, stripped of brackets and lower-cased the same way. Matching
 * tries each entry in turn: "<local>" takes a host with no dot or colon, and any other entry is a
 * '*' pattern.
 */
#include "forwarder/direct_list.hpp"

#include <algorithm>

#include "util/ascii.hpp"

namespace qm {
namespace {

bool is_separator(char c) {
    return c == ';' || c == ',' || c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

} // namespace

std::vector<std::string> split_direct_entries(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        std::size_t start = 0;
        // "<=" still takes the piece after the last separator: "a;b" gives "a", then "b", then
        // start 4 ends the loop.
        while (start <= entry.size()) {
            std::size_t end = start;
            while (end < entry.size() && !is_separator(entry[end]))
                ++end;
            auto piece = trim_ascii(std::string_view(entry).substr(start, end - start));
            if (!piece.empty()) {
                std::string lowered(piece);
                std::ranges::transform(lowered, lowered.begin(), ascii_lower);
                // A linear search keeps the first occurrence in its place.
                if (std::ranges::find(out, lowered) == out.end()) out.push_back(std::move(lowered));
            }
            start = end + 1;
        }
    }
    return out;
}

std::vector<std::string> built_in_direct_list() {
    std::string domain(kServiceDomain);
    // Passing through split_direct_entries makes the built-in entries follow the same rule as user
    // ones.
    return split_direct_entries({"localhost", "127.0.0.1", "<local>", domain, "*." + domain});
}

std::string normalize_route_host(std::string_view host) {
    host = trim_ascii(host);
    // Leading and trailing brackets are stripped separately, so "[::1]" becomes "::1" and the
    // brackets need not pair.
    while (!host.empty() && host.front() == '[')
        host.remove_prefix(1);
    while (!host.empty() && host.back() == ']')
        host.remove_suffix(1);
    std::string out(host);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
    // Greedy matching with one backtrack point: linear enough for host names, no recursion.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "a*" matches "a".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool matches_direct_list(std::string_view host, const std::vector<std::string>& list) {
    for (const auto& entry : list) {
        // Matches single-label names such as "intranet", but not "a.b" or an IPv6 literal.
        if (entry == "<local>") {
            if (host.find_first_of(".:") == std::string_view::npos) return true;
        } else if (wildcard_match(entry, host)) {
            return true;
        }
    }
    return false;
}

} // namespace qm
