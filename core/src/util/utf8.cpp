/*
 * Decodes, checks, encodes and slices UTF-8 text that may be invalid, never throwing on bad bytes.
 * utf8_next is the one decoder: it returns a code point or U+FFFD and always advances at least one
 * byte, and utf8_lossy, utf8_count, utf8_prefix, utf8_suffix and utf8_trim all walk text through
 * it, so invalid bytes split the same way in each. utf8_valid repeats utf8_next's acceptance rules
 * inline, with an eight-byte ASCII fast path, and utf8_lossy uses it to return valid input
 * unchanged. utf8_append is the encoder lossy uses to write replacement characters.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace qm {

namespace {

// A continuation byte has the form 10xxxxxx: masking the top two bits leaves 0x80 only for those.
bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

} // namespace

// Precondition: pos < text.size(), since s[pos] is read unchecked. Lead bytes C2..DF start
// two-byte, E0..EF three-byte and F0..F4 four-byte sequences; C0, C1, F5..FF and stray
// continuation bytes take the else branch and consume one byte.
char32_t utf8_next(std::string_view text, std::size_t& pos) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char b0 = s[pos];
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t need;
    char32_t cp;
    // Only the second byte's range depends on the lead; narrowing it rejects overlong forms,
    // surrogates and values above U+10FFFF, so later bytes need only be continuation bytes.
    unsigned char lo = 0x80, hi = 0xBF; // valid range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // E0 followed by a byte below A0 would encode a value under U+0800, which two bytes
        // already cover.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // F0 with a second byte below 90 would be under U+10000; F4 with one above 8F would pass
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return kReplacementChar;
    }
    std::size_t i = pos + 1;
    // Each step shifts in six bits. Example: E2 82 AC starts cp at 0x2, gives 0x82 after the
    // second byte and 0x20AC after the third, with pos advanced by 3.
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= n) {
            // A sequence cut off by the end of text moves pos to the end, so the whole truncated
            // tail becomes a single U+FFFD.
            pos = i;
            return kReplacementChar;
        }
        const unsigned char b = s[i];
        const bool ok = k == 0 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) {
            // Example: E2 41 yields U+FFFD and advances one byte, so the next call reads 'A' on
            // its own.
            pos = i; // the maximal invalid subpart ends before the offending byte
            return kReplacementChar;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos = i;
    return cp;
}

// The same sequences as utf8_next accepts, checked inline: this runs on every log record.
bool utf8_valid(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t pos = 0;
    while (pos < n) {
        // Runs of ASCII, eight bytes at a time.
        while (n - pos >= 8) {
            std::uint64_t word;
            // memcpy reads the eight bytes whatever their alignment.
            std::memcpy(&word, s + pos, 8);
            // A set high bit in any of the eight bytes ends the fast path; the byte-by-byte code
            // below then handles that position.
            if (word & 0x8080808080808080ULL) break;
            pos += 8;
        }
        if (pos == n) break;
        const unsigned char b0 = s[pos];
        if (b0 < 0x80) {
            ++pos;
            continue;
        }
        std::size_t need;
        unsigned char lo = 0x80, hi = 0xBF; // valid range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // n - pos <= need means fewer than need bytes follow the lead. Example: need 2 at pos = n
        // - 2 leaves one byte, so the text is invalid.
        if (n - pos <= need) return false;
        // The second byte is checked against the lead's narrowed range; the loop below only checks
        // that the remaining bytes are continuation bytes.
        if (s[pos + 1] < lo || s[pos + 1] > hi) return false;
        for (std::size_t k = 2; k <= need; ++k)
            if (!is_continuation(s[pos + k])) return false;
        pos += need + 1;
    }
    return true;
}

// Picks the length from the value: one byte below 0x80, two below 0x800, three below 0x10000, four
// above. Example: U+20AC becomes E2 82 AC.
void utf8_append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view text) {
    // Valid input is copied whole, with no decoding.
    if (utf8_valid(text)) return std::string(text);
    std::string out;
    // The spare bytes leave room for growth, since a one-byte invalid sequence turns into a
    // three-byte replacement.
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = utf8_next(text, pos);
        // Only replacements are re-encoded; every accepted sequence is copied as its original
        // bytes.
        if (c == kReplacementChar)
            utf8_append(out, c);
        else
            out.append(text.substr(start, pos - start));
    }
    return out;
}

std::size_t utf8_count(std::string_view text) {
    std::size_t count = 0;
    // One count per utf8_next call, and each call advances, so every invalid subpart counts as one
    // code point and the loop ends.
    for (std::size_t pos = 0; pos < text.size(); ++count)
        utf8_next(text, pos);
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n && pos < text.size(); ++k)
        utf8_next(text, pos);
    // The view ends after at most n decoded code points, or at the end of text when it holds
    // fewer.
    return text.substr(0, pos);
}

std::string_view utf8_suffix(std::string_view text, std::size_t n) {
    // n == 0 gives an empty view positioned at the end.
    if (n == 0) return text.substr(text.size());
    // Characters are found by decoding forwards, so that invalid bytes split exactly as
    // utf8_next (and so the count and the prefix) split them. Decoding starts where a character
    // surely begins, at least n characters (4n bytes) before the end: at a byte that is not a
    // continuation byte, or after four continuation bytes in a row (no sequence is longer).
    const std::size_t from = text.size() > 4 * n ? text.size() - 4 * n : 0;
    std::size_t start = from;
    // Steps back over at most three continuation bytes to the lead of the character that `from`
    // falls in.
    while (start > 0 && start + 3 > from && is_continuation(static_cast<unsigned char>(text[start])))
        --start;
    // A continuation byte still found here means four in a row, so decoding starts at `from`
    // itself.
    if (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) start = from;
    std::vector<std::size_t> starts;
    for (std::size_t pos = start; pos < text.size();) {
        starts.push_back(pos);
        utf8_next(text, pos);
    }
    // Example: "abc" with n = 2 starts at 0 (3 bytes is under 8), records starts {0, 1, 2} and
    // returns the view from starts[1], "bc".
    if (starts.size() <= n) return text.substr(start);
    return text.substr(starts[starts.size() - n]);
}

bool is_unicode_white_space(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // Besides the listed values, the range U+2000..U+200A is white space.
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view utf8_trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        // Invalid bytes decode to U+FFFD, which is not white space, so trimming stops at them.
        if (!is_unicode_white_space(utf8_next(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Walks back to the lead byte of the last character but never below begin.
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        std::size_t next = start;
        const char32_t c = utf8_next(text, next);
        // The decoded character must end exactly at `end`; if the bytes from the found lead form
        // an invalid or shorter sequence, trimming stops. Example: "a" followed by E3 80 80
        // (U+3000) moves end from 4 to 1.
        if (next != end || !is_unicode_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace qm
