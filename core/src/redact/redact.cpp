#include "redact/redact.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include <openssl/rand.h>
#include <re2/re2.h>

#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace qm {

namespace {

// RE2's \b, \s and \d are ASCII-only; these spell out the Unicode meaning. A word boundary
// before a body that starts with a word character is "start of text or a non-word character
// before it"; that character is matched as context and never replaced.
#define QM_NON_WORD R"([^\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}])"
#define QM_WORD_START "(?:^|" QM_NON_WORD ")"
#define QM_WORD_END "(?:$|" QM_NON_WORD ")"
#define QM_SPACE R"([\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"
#define QM_NOT_SPACE_OR R"([^\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"

const RE2& compiled(const char* pattern) {
    // Compiled on first use and shared read-only by every thread afterwards.
    auto* re = new RE2(pattern, RE2::Quiet);
    if (!re->ok()) std::abort();
    return *re;
}

const RE2& jwt_pattern() {
    static const RE2& re = compiled(R"((eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}))");
    return re;
}
const RE2& bearer_pattern() {
    static const RE2& re = compiled(R"((?i)((bearer)" QM_SPACE R"(+)([A-Za-z0-9._~+/=-]{8,})))");
    return re;
}
const RE2& key_value_pattern() {
    static const RE2& re = compiled(
        R"((?i))" QM_WORD_START
        R"((((?:access_?token|refresh_?token|token|proxy_?key|api_?key|user-api-key|code|verifier|password|new_?password|otp_?code|totp_?code)["']?)" QM_SPACE
        R"(*[=:])" QM_SPACE R"(*["']?)()" QM_NOT_SPACE_OR R"(&"',}]{4,})))");
    return re;
}
const RE2& key_id_pattern() {
    static const RE2& re = compiled(
        R"((?i))" QM_WORD_START
        R"(((?:UK-)?[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}))" QM_WORD_END);
    return re;
}
const RE2& api_token_pattern() {
    static const RE2& re = compiled(QM_WORD_START R"((qml_[A-Za-z0-9_-]{16,}))");
    return re;
}
const RE2& ipv4_pattern() {
    static const RE2& re = compiled(QM_WORD_START
        R"(((\p{Nd}{1,3})\.(\p{Nd}{1,3})\.(\p{Nd}{1,3})\.(\p{Nd}{1,3})))" QM_WORD_END);
    return re;
}

constexpr int kMaxGroups = 6;
using Groups = std::array<re2::StringPiece, kMaxGroups>;
// Appends the replacement of one match; groups[1] is the replaced span, groups[2..] its parts.
using Replacer = std::function<void(std::string& out, const Groups& groups)>;

// Replaces every non-overlapping match from left to right. Group 1 is the span that is replaced;
// a pattern with `context_before` matches one character before it as word-boundary context.
// Returns false when nothing matched, so the caller keeps its text without copying.
bool replace_all(const RE2& re, std::string_view text, bool context_before, int groups_used,
                 const Replacer& replace, std::string& out) {
    const re2::StringPiece input(text.data(), text.size());
    if (!RE2::PartialMatch(input, re)) return false;
    out.clear();
    out.reserve(text.size());
    Groups groups;
    std::size_t copied = 0; // text before this offset is already in `out`
    std::size_t search = 0;
    while (search <= text.size() &&
           re.Match(input, search, text.size(), RE2::UNANCHORED, groups.data(), groups_used)) {
        const re2::StringPiece whole = groups[1];
        const auto begin = static_cast<std::size_t>(whole.data() - text.data());
        const auto end = begin + whole.size();
        out.append(text.substr(copied, begin - copied));
        replace(out, groups);
        copied = end;
        if (end == begin) break; // cannot happen with these patterns; guards an endless loop
        // The context character before the next span may be the last one of this span.
        search = context_before ? end - utf8_suffix(text.substr(begin, end - begin), 1).size() : end;
    }
    out.append(text.substr(copied));
    return true;
}

std::string_view view(re2::StringPiece p) { return {p.data(), p.size()}; }

// One stage of the chain: applies `re` to `current` and swaps the result in when it matched.
void stage(std::string& current, std::string& scratch, const RE2& re, bool context_before,
           int groups_used, const Replacer& replace) {
    if (replace_all(re, current, context_before, groups_used, replace, scratch))
        current.swap(scratch);
}

} // namespace

std::string mask(std::string_view secret) {
    if (utf8_count(secret) <= 10) return "****";
    std::string out(utf8_prefix(secret, 4));
    out += "\u2026";
    out += utf8_suffix(secret, 4);
    return out;
}

std::string redact_secrets(std::string_view text) {
    std::string current(text);
    std::string scratch;
    const auto mask_span = [](std::string& out, const Groups& g) { out += mask(view(g[1])); };
    // Keeps the prefix (the word or key and what follows it) and masks the secret after it.
    const auto mask_value = [](std::string& out, const Groups& g) {
        out += view(g[2]);
        out += mask(view(g[3]));
    };
    stage(current, scratch, jwt_pattern(), false, 2, mask_span);
    stage(current, scratch, bearer_pattern(), false, 4, mask_value);
    stage(current, scratch, key_value_pattern(), true, 4, mask_value);
    stage(current, scratch, key_id_pattern(), true, 2, mask_span);
    stage(current, scratch, api_token_pattern(), true, 2, mask_span);
    return current;
}

std::string mask_ipv4(std::string_view text) {
    std::string out;
    const bool matched = replace_all(
        ipv4_pattern(), text, true, 6,
        [](std::string& o, const Groups& g) {
            if (view(g[2]) == "127") {
                o += view(g[1]); // loopback stays readable
                return;
            }
            o += view(g[2]);
            o += '.';
            o += view(g[3]);
            o += ".x.x";
        },
        out);
    return matched ? out : std::string(text);
}

std::string random_token() {
    std::array<std::uint8_t, 32> bytes{};
    // A failing system random source leaves no safe way to make a secret.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    return base64url_encode(bytes);
}

std::string generate_api_token() { return "qml_" + random_token(); }

} // namespace qm
