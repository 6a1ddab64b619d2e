#pragma once
// Semantic versions (SemVer 2.0): strict reading, equality of all five parts, and precedence.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;   // dot-separated pre-release identifiers
    std::vector<std::string> build; // dot-separated build metadata identifiers

    // Every part, build metadata included.
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly: no leading "v", no white space, no leading zeros
// in numbers, identifiers of [0-9A-Za-z-] and never empty.
std::optional<SemVer> parse_semver(std::string_view text);

// SemVer precedence: major, minor, patch as numbers, then the pre-release identifiers (a
// version without them ranks above the same version with them). Build metadata is ignored.
std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b);

// Dot-separated identifiers compared as pre-release identifiers are: numeric ones as numbers and
// below alphanumeric ones, alphanumeric ones in ASCII order, a shorter list below a longer one
// it starts.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b);

} // namespace qm
