#pragma once
// UTF-8 text helpers. Input from outside may be invalid; nothing here throws on it.
#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Decodes the code point at `pos` and advances `pos` past it. An invalid sequence yields
// U+FFFD and advances by its maximal invalid subpart (the WHATWG rule), never by zero.
char32_t utf8_next(std::string_view text, std::size_t& pos);

bool utf8_valid(std::string_view text);

// Replaces every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view text);

void utf8_append(std::string& out, char32_t code_point);

// Number of code points (after lossy decoding).
std::size_t utf8_count(std::string_view text);

// The first / last `n` code points of valid UTF-8 text; never cuts inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t n);
std::string_view utf8_suffix(std::string_view text, std::size_t n);

// Unicode's White_Space property (not just ASCII spaces).
bool is_unicode_white_space(char32_t c);

// Removes leading and trailing Unicode White_Space.
std::string_view utf8_trim(std::string_view text);

} // namespace qm
