/*
 * Classifies, case-folds, compares and trims text byte by byte by ASCII rules alone, so results
 * never depend on the locale; bytes outside A to Z pass through ascii_lower unchanged, so UTF-8
 * sequences compare equal only when identical.
 */
#pragma once
// ASCII-only text helpers, for protocol text where Unicode rules must not apply.
#include <string_view>

namespace qm {

constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Trims both ends: " \tabc\r\n" gives "abc", and text of spaces alone gives an empty view.
constexpr std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace qm
