#pragma once
// What the browser brings back to the loopback listener, and the fixed replies it gets.
#include <optional>
#include <string>
#include <string_view>

namespace qm::oauth {

// The outcome a "/callback" request carries: a code, or the error the sign-in page gave
// ("missing_code" when it gave neither).
struct CallbackOutcome {
    std::optional<std::string> code;
    std::string error;
};

// The request line of `bytes` (up to the first line feed, without it or a carriage return before
// it; the whole text when there is none), its target read as a path of http://127.0.0.1, and the
// last "code" and "error" of its form-encoded query. None when the target is missing, does not
// read as a URL, or its path is not "/callback".
std::optional<CallbackOutcome> read_callback_request(std::string_view bytes);

// "application/x-www-form-urlencoded" value decoding: "+" is a space, valid %XX escapes are
// bytes, anything else stays as it is; invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);

// The full replies, bytes as sent.
std::string_view not_found_reply();
std::string callback_page_reply(bool success);

} // namespace qm::oauth
