#include "redact/redact.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <openssl/rand.h>
#include <re2/re2.h>

#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace qm {

namespace {

// RE2's \b, \s and \d are ASCII-only; these spell out the Unicode meaning. A word boundary
// before a body that starts with a word character is "start of text or a non-word character
// before it"; that character is matched as context and never replaced. Word characters are
// Alphabetic, marks, decimal digits, connector punctuation and the two joiners; the ranges
// after \p{Nd} are the Alphabetic symbols (circled and squared Latin letters) outside \p{L}.
#define QM_NON_WORD                                                                                \
    R"([^\p{L}\p{Nl}\p{M}\p{Nd}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169})"           \
    R"(\x{1F170}-\x{1F189}\p{Pc}\x{200C}\x{200D}])"
#define QM_WORD_START "(?:^|" QM_NON_WORD ")"
#define QM_WORD_END "(?:$|" QM_NON_WORD ")"
#define QM_SPACE                                                                                   \
    R"([\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"
#define QM_NOT_SPACE_OR                                                                            \
    R"([^\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"

const RE2& compiled(const char* pattern) {
    // Compiled on first use and shared read-only by every thread afterwards.
    auto* re = new RE2(pattern, RE2::Quiet);
    if (!re->ok()) std::abort();
    return *re;
}

// Group-free patterns: RE2 then finds a match with its DFA alone, several times faster than
// extracting submatches. Where a pattern matches a boundary character as context, the body is
// recovered from the match by the rules in `body_of`.
const RE2& jwt_pattern() {
    static const RE2& re =
        compiled(R"(eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,})");
    return re;
}
const RE2& bearer_pattern() {
    static const RE2& re = compiled(R"((?i)bearer)" QM_SPACE R"(+[A-Za-z0-9._~+/=-]{8,})");
    return re;
}
const RE2& key_value_pattern() {
    static const RE2& re = compiled(
        R"((?i))" QM_WORD_START
        R"((?:access_?token|refresh_?token|token|proxy_?key|api_?key|user-api-key|code|verifier|password|new_?password|otp_?code|totp_?code)["']?)" QM_SPACE
        R"(*[=:])" QM_SPACE R"(*["']?)" QM_NOT_SPACE_OR R"(&"',}]{4,})");
    return re;
}
const RE2& key_id_pattern() {
    static const RE2& re = compiled(
        R"((?i))" QM_WORD_START
        R"((?:UK-)?[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})" QM_WORD_END);
    return re;
}
const RE2& api_token_pattern() {
    static const RE2& re = compiled(QM_WORD_START R"(qml_[A-Za-z0-9_-]{16,})");
    return re;
}
const RE2& ipv4_pattern() {
    static const RE2& re =
        compiled(QM_WORD_START R"(\p{Nd}{1,3}\.\p{Nd}{1,3}\.\p{Nd}{1,3}\.\p{Nd}{1,3})" QM_WORD_END);
    return re;
}

bool is_ascii_word(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Whether one character can stand at the edge of a body. Boundary context is always a
// non-word character, so a character at a context end of a match that cannot start or end a
// body is context.
using EdgeTest = bool (*)(std::string_view character);

// Bodies of the secret patterns start and end with ASCII word characters.
bool is_ascii_word_char(std::string_view c) {
    return c.size() == 1 && is_ascii_word(c[0]);
}

// Bodies of the address pattern start and end with decimal digits of any script.
bool is_decimal_digit(std::string_view c) {
    if (c.size() == 1) return c[0] >= '0' && c[0] <= '9';
    static const RE2& digit = compiled(R"(\p{Nd})");
    return RE2::FullMatch(re2::StringPiece(c.data(), c.size()), digit);
}

// Which ends of a pattern's match may hold a boundary character as context. Only those ends
// are trimmed: a value may well end in a non-word character that belongs to it.
enum Context : unsigned { kNoContext = 0, kBefore = 1, kAfter = 2 };

std::string_view body_of(std::string_view whole, unsigned context, EdgeTest is_edge) {
    if (context & kBefore) {
        const std::string_view first = utf8_prefix(whole, 1);
        if (!first.empty() && !is_edge(first)) whole.remove_prefix(first.size());
    }
    if (context & kAfter) {
        const std::string_view last = utf8_suffix(whole, 1);
        if (!last.empty() && !is_edge(last)) whole.remove_suffix(last.size());
    }
    return whole;
}

// Appends the replacement of one body.
using Replacer = void (*)(std::string& out, std::string_view body);

// Replaces the body of every non-overlapping match, from left to right. Returns false when
// nothing matched, so that the caller keeps its text without copying.
bool replace_all(const RE2& re, std::string_view text, unsigned context, EdgeTest is_edge,
                 Replacer replace, std::string& out) {
    const re2::StringPiece input(text.data(), text.size());
    re2::StringPiece whole;
    std::size_t copied = 0; // text before this offset is already in `out`
    std::size_t search = 0;
    bool matched = false;
    while (search <= text.size() &&
           re.Match(input, search, text.size(), RE2::UNANCHORED, &whole, 1)) {
        if (!matched) {
            matched = true;
            out.clear();
            out.reserve(text.size() + 16);
        }
        const std::string_view body = body_of({whole.data(), whole.size()}, context, is_edge);
        const auto begin = static_cast<std::size_t>(body.data() - text.data());
        const auto end = begin + body.size();
        out.append(text.substr(copied, begin - copied));
        replace(out, body);
        copied = end;
        if (end == begin) break; // cannot happen with these patterns; guards an endless loop
        // The context character before the next body may be the last one of this body.
        search = (context & kBefore) ? end - utf8_suffix(body, 1).size() : end;
    }
    if (matched) out.append(text.substr(copied));
    return matched;
}

// Cheap necessary conditions, checked before a pattern runs: most log records hold no secret,
// and a byte scan is several times faster than even RE2's DFA.
bool may_hold_jwt(std::string_view t) {
    return t.find("eyJ") != std::string_view::npos;
}

// True when `word` (lower-case ASCII) occurs in `t` at `i`, ignoring ASCII case.
bool ascii_ci_at(std::string_view t, std::size_t i, std::string_view word) {
    if (t.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (ascii_lower(t[i + k]) != word[k]) return false;
    return true;
}

bool may_hold_bearer(std::string_view t) {
    // None of the letters of "bearer" has a non-ASCII case-folding equivalent.
    for (std::size_t i = 0; i < t.size(); ++i)
        if ((t[i] | 0x20) == 'b' && ascii_ci_at(t, i, "bearer")) return true;
    return false;
}

bool may_hold_key_value(std::string_view t) {
    // Every key holds one of these words. Under Unicode case folding "k" also matches
    // U+212A (KELVIN SIGN) and "s" matches U+017F (LONG S): texts holding those take the regex.
    if (t.find("\xE2\x84\xAA") != std::string_view::npos ||
        t.find("\xC5\xBF") != std::string_view::npos)
        return true;
    for (std::size_t i = 0; i < t.size(); ++i) {
        switch (t[i] | 0x20) {
        case 't':
            if (ascii_ci_at(t, i, "token")) return true;
            break;
        case 'k':
            if (ascii_ci_at(t, i, "key")) return true;
            break;
        case 'c':
            if (ascii_ci_at(t, i, "code")) return true;
            break;
        case 'v':
            if (ascii_ci_at(t, i, "verifier")) return true;
            break;
        case 'p':
            if (ascii_ci_at(t, i, "password")) return true;
            break;
        default:
            break;
        }
    }
    return false;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

bool may_hold_key_id(std::string_view t) {
    // Every identifier holds "-XXXX-" with four hexadecimal digits.
    for (std::size_t i = t.find('-'); i != std::string_view::npos; i = t.find('-', i + 1)) {
        if (t.size() - i >= 6 && is_hex(t[i + 1]) && is_hex(t[i + 2]) && is_hex(t[i + 3]) &&
            is_hex(t[i + 4]) && t[i + 5] == '-')
            return true;
    }
    return false;
}

bool may_hold_api_token(std::string_view t) {
    return t.find("qml_") != std::string_view::npos;
}

// The text passed from stage to stage: the caller's text until a stage changes it, so that
// nothing is copied while no stage matches.
struct Chain {
    std::string_view input;
    std::string current;
    std::string scratch;
    bool owned = false;   // the text is in `current`, no longer only in `input`
    bool checked = false; // the text is known to be valid UTF-8
    bool lossy = false;   // invalid sequences in the input were replaced with U+FFFD
    bool matched = false;

    std::string_view text() const { return owned ? std::string_view(current) : input; }
};

// One stage of the chain: applies `re` to the text and takes the result when it matched.
void stage(Chain& chain, bool (*may_match)(std::string_view), const RE2& re, unsigned context,
           Replacer replace) {
    if (!may_match(chain.text())) return;
    if (!chain.checked) {
        // RE2 matches no invalid byte, so a secret glued to one would slip through. Searched
        // lossily decoded, such a byte is U+FFFD: a non-word, non-space character like any other.
        // Replacing bytes with U+FFFD creates no text a cheap check above looks for.
        chain.checked = true;
        if (!utf8_valid(chain.text())) {
            chain.current = utf8_lossy(chain.text());
            chain.owned = chain.lossy = true;
        }
    }
    if (replace_all(re, chain.text(), context, is_ascii_word_char, replace, chain.scratch)) {
        chain.current.swap(chain.scratch);
        chain.owned = chain.matched = true;
    }
}

// mask(), appended in place: one allocation less for every secret found.
void append_mask(std::string& out, std::string_view secret) {
    if (utf8_count(secret) <= 10) {
        out += "****";
        return;
    }
    out += utf8_prefix(secret, 4);
    out += "\u2026";
    out += utf8_suffix(secret, 4);
}

void mask_whole(std::string& out, std::string_view body) {
    append_mask(out, body);
}

// "bearer", white space, token: keeps the word and the white space. The word is six ASCII
// bytes in any case; the token starts at the first character that is not white space (under
// case folding it may start with a non-ASCII letter such as U+212A KELVIN SIGN).
void mask_bearer_token(std::string& out, std::string_view body) {
    std::size_t token = 6;
    while (token < body.size()) {
        std::size_t next = token;
        if (!is_unicode_white_space(utf8_next(body, next))) break;
        token = next;
    }
    out += body.substr(0, token);
    append_mask(out, body.substr(token));
}

// key, optional quote, white space, "=" or ":", white space, optional quote, value. Keys hold
// no "=" or ":", and values start with neither white space nor a quote.
void mask_key_value(std::string& out, std::string_view body) {
    std::size_t pos = body.find_first_of("=:") + 1;
    while (pos < body.size()) {
        std::size_t next = pos;
        if (!is_unicode_white_space(utf8_next(body, next))) break;
        pos = next;
    }
    if (pos < body.size() && (body[pos] == '"' || body[pos] == '\'')) ++pos;
    out += body.substr(0, pos);
    append_mask(out, body.substr(pos));
}

} // namespace

std::string mask(std::string_view secret) {
    std::string out;
    append_mask(out, secret);
    return out;
}

std::string redact_secrets(std::string_view text) {
    Chain chain{.input = text};
    stage(chain, may_hold_jwt, jwt_pattern(), kNoContext, mask_whole);
    stage(chain, may_hold_bearer, bearer_pattern(), kNoContext, mask_bearer_token);
    stage(chain, may_hold_key_value, key_value_pattern(), kBefore, mask_key_value);
    stage(chain, may_hold_key_id, key_id_pattern(), kBefore | kAfter, mask_whole);
    stage(chain, may_hold_api_token, api_token_pattern(), kBefore, mask_whole);
    if (!chain.matched) return std::string(text);
    return std::move(chain.current);
}

std::string mask_ipv4(std::string_view text) {
    std::string out;
    const auto hide_last_two = [](std::string& o, std::string_view address) {
        if (address.starts_with("127.")) {
            o += address; // loopback stays readable
            return;
        }
        const std::size_t second_dot = address.find('.', address.find('.') + 1);
        o += address.substr(0, second_dot);
        o += ".x.x";
    };
    const bool matched =
        replace_all(ipv4_pattern(), text, kBefore | kAfter, is_decimal_digit, hide_last_two, out);
    if (matched) return out; // moved, not copied as a conditional expression would
    return std::string(text);
}

std::string random_token() {
    std::array<std::uint8_t, 32> bytes{};
    // A failing system random source leaves no safe way to make a secret.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    return base64url_encode(bytes);
}

std::string generate_api_token() {
    return "qml_" + random_token();
}

} // namespace qm
