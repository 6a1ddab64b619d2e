/*
 * Parses SemVer text into numeric core parts and identifier lists, then orders versions by
 * precedence. parse_semver cuts off the build metadata, then the pre-release part, then reads
 * exactly three dot-separated numbers; compare_identifiers serves semver_precedence for the
 * pre-release lists.
 */
#include "util/semver.hpp"

#include <charconv>

namespace qm {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> number(std::string_view s) {
    // "0" is allowed but "01" is not; from_chars refuses values beyond 64 bits, such as
    // "18446744073709551616".
    if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
    std::vector<std::string> out;
    for (;;) {
        auto dot = s.find('.');
        std::string_view id = s.substr(0, dot);
        // An empty identifier, as in "1.0.0-" or "a..b", or one with any other character refuses
        // the whole list.
        if (id.empty() ||
            id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ-") != std::string_view::npos)
            return std::nullopt;
        // Numeric pre-release identifiers take no leading zeros; build metadata may.
        if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0')
            return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

} // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // Build metadata is cut first because it may hold '-', as in "1.0.0+exp-2", which must not be
    // taken for a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return v;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // Digit-only identifiers are numeric: "10" ranks above "9" by its length, not as text.
        const bool na = all_digits(a[i]), nb = all_digits(b[i]);
        if (na && nb) {
            // Longer digit strings without leading zeros are larger; equal lengths compare as text.
            std::string_view x = a[i], y = b[i];
            while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
            if (x.size() != y.size()) return x.size() <=> y.size();
            if (auto c = x.compare(y); c != 0) return c <=> 0;
        } else if (na != nb) {
            // For example "1" ranks below "alpha".
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a[i].compare(b[i]); c != 0) {
            return c <=> 0;
        }
    }
    // For example ["alpha"] ranks below ["alpha", "1"].
    return a.size() <=> b.size();
}

std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // For example 1.0.0-rc.1 ranks below 1.0.0.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    return compare_identifiers(a.pre, b.pre);
}

} // namespace qm
