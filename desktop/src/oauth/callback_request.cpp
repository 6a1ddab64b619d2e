/*
 * Reads the browser's request to the loopback sign-in listener and builds the fixed replies it
 * gets. The request line's target is cleaned and escaped the way a browser would. It is then
 * placed under a loopback origin, so Boost.URL can parse it strictly. Its raw query is split on
 * '&' before each name and value is form-decoded, and only "code" and "error" are kept. Both
 * replies are complete HTTP responses that close the connection.
 */
#include "oauth/callback_request.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/utf8.hpp"

namespace qm::oauth {

namespace {

// Returns -1 for any non-hex character; the callers use this to test both digits of a %XX escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A browser's URL parser takes what RFC 3986 refuses (non-ASCII, '|', '^', a lone '%', ...) and
// escapes it; doing the same first lets the strict parser read what a browser would send.
std::string escape_for_uri(std::string_view target) {
    // These are RFC 3986's unreserved and reserved characters. '%' is handled separately, and any
    // other byte, including each byte of a UTF-8 sequence, is percent-encoded.
    static constexpr std::string_view kAllowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/?#";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    bool in_fragment = false;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        // '%' passes through only when two hex digits follow it (index i + 2 must exist). A lone
        // "%" or "%zz" becomes "%25".
        const bool escape_start = c == '%' && i + 2 < target.size() &&
                                  hex_value(target[i + 1]) >= 0 && hex_value(target[i + 2]) >= 0;
        // A second '#' belongs to the fragment, where RFC 3986 does not allow it.
        const bool allowed =
            kAllowed.find(c) != std::string_view::npos && !(c == '#' && in_fragment);
        // The flag is set after `allowed` is computed, so the first '#' itself is kept and only
        // later ones are escaped.
        if (c == '#') in_fragment = true;
        if (allowed || escape_start) {
            out.push_back(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            // Each byte becomes two upper-case hex digits; for example, '|' becomes "%7C".
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out;
}

// This is the shared head of both callback pages. It has inline styles and an empty logo box, so
// the page needs no further request.
constexpr std::string_view kPageStart =
    "<!doctype html><html lang=\"vi\"><head><meta charset=\"utf-8\"><title>Quillmark</title>"
    "<style>body{margin:0;min-height:100vh;display:flex;align-items:center;"
    "justify-content:center;font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif;"
    "background:#09090b;color:#fafafa}"
    ".box{max-width:420px;text-align:center}"
    ".logo{width:48px;height:48px;border-radius:12px;background:#0a4bd6;margin:0 auto 16px}"
    "h2{font-weight:600;margin:0 0 8px}p{color:#a1a1aa;margin:0}</style></head>"
    "<body><div class=\"box\"><div class=\"logo\"></div>";

} // namespace

std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // '+' means a space only in form encoding; an escaped "%2B" still decodes to a literal
        // '+'.
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            // Skips the two hex digits just consumed.
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    // The decoded bytes may not be valid UTF-8 (for example "%FF"), so utf8_lossy replaces such
    // bytes.
    return utf8_lossy(bytes);
}

std::optional<CallbackOutcome> read_callback_request(std::string_view bytes) {
    // `text` holds the whole request as lossy UTF-8, and every string_view below points into it.
    const std::string text = utf8_lossy(bytes);
    std::string_view line = text;
    if (auto lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    // The piece between the first and the second single space.
    auto first = line.find(' ');
    // With no space on the line there is no target; "GET" alone, for example, gives none.
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view target = line.substr(first + 1);
    // The target ends at the next space or at the end of the line, so a line without an HTTP
    // version still yields a target.
    target = target.substr(0, target.find(' '));
    if (target.empty()) return std::nullopt;

    // As a browser's URL parser reads it: control characters and spaces around it dropped, tabs
    // and line breaks inside it removed.
    while (!target.empty() && static_cast<unsigned char>(target.front()) <= 0x20)
        target.remove_prefix(1);
    while (!target.empty() && static_cast<unsigned char>(target.back()) <= 0x20)
        target.remove_suffix(1);
    std::string cleaned;
    for (char c : target)
        if (c != '\t' && c != '\r' && c != '\n') cleaned.push_back(c);
    // The target is expected to start with '/', which then reads as the path of the loopback
    // origin.
    const std::string url = "http://127.0.0.1" + escape_for_uri(cleaned);
    auto parsed = boost::urls::parse_uri(url);
    // Any other path, such as "/favicon.ico", gives none, which callers can answer with
    // not_found_reply.
    if (!parsed || parsed->encoded_path() != "/callback") return std::nullopt;

    CallbackOutcome outcome;
    std::optional<std::string> code, error;
    std::string_view query =
        parsed->has_query() ? std::string_view(parsed->encoded_query()) : std::string_view();
    // The raw query is split before decoding, so an encoded "%26" inside a value does not split
    // the value.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs from "&&" or a trailing '&' are skipped.
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string name = form_decode(pair.substr(0, eq));
        const std::string value =
            eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        // A later pair overwrites an earlier one, so "code=a&code=b" yields "b". A name with no
        // '=' gets an empty value.
        if (name == "code") code = value;
        if (name == "error") error = value;
    }
    // A non-empty code wins even when an error is also present. An empty code counts as no code.
    if (code && !code->empty()) {
        outcome.code = std::move(code);
        return outcome;
    }
    // With no usable code, the error is taken from "error", or is "missing_code" when the query
    // had none.
    outcome.error = error.value_or("missing_code");
    return outcome;
}

std::string_view not_found_reply() {
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string callback_page_reply(bool success) {
    std::string body(kPageStart);
    if (success) {
        body += "<h2>Đăng nhập thành công</h2>"
                "<p>Bạn có thể đóng tab này và quay lại ứng dụng Quillmark.</p>";
    } else {
        body += "<h2>Đăng nhập chưa thành công</h2>"
                "<p>Vui lòng quay lại ứng dụng Quillmark và thử lại.</p>";
    }
    body += "</div></body></html>";
    // Content-Length is the byte count of the UTF-8 body, not its character count, which matters
    // for the non-ASCII text.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

} // namespace qm::oauth
