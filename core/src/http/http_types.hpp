#pragma once
// Plain values of one HTTP exchange: what to send, what came back, and why nothing came back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent in this order. Without an "Accept" entry no Accept header is sent at all.
    HeaderList headers;
    std::optional<std::string> body;
    std::string user_agent;
    // Unset: no separate limit for connecting.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Unset: no limit on the exchange as a whole.
    std::optional<std::chrono::milliseconds> total_timeout = std::chrono::milliseconds(25000);
    // Set: the exchange ends once nothing came or went for this long (less than a byte a second
    // counts as nothing), however long it takes in all.
    std::optional<std::chrono::seconds> stall_timeout;
    // Unset: no proxy at all (environment variables are never read).
    std::optional<std::string> proxy;
    // A body larger than this ends the exchange with a read failure.
    std::size_t max_body_bytes = 8u * 1024u * 1024u;
    // A connection of its own, not shared with other requests and not kept afterwards.
    bool fresh_connection = false;
    // The request changes something at the service, whatever its method: it never goes out on
    // a connection kept from before, so that libcurl never sends it twice. Every method but GET
    // and HEAD is taken as one anyway.
    bool acts = false;
    // Only https:// is used, for the URL and for every redirect; anything else is refused
    // before a byte is sent.
    bool https_only = false;
    // Redirects followed; 0 gives the 3xx answer itself as the response.
    int max_redirects = 0;
    // PEM file of the certificate authorities to trust instead of the system's.
    std::optional<std::string> ca_file;
    // Called on the transfer thread after each chunk of a successful (2xx) answer's body, with
    // the bytes received so far and the length the server announced (none without one).
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
};

// Why an exchange gave no usable response.
struct TransportError {
    enum class Kind {
        Timeout,        // a time limit of the exchange ran out
        Connect,        // connection, TLS, proxy or protocol failure
        InvalidRequest, // refused before sending: a URL curl cannot use
        InvalidText,    // refused before sending: CR, LF or NUL in a header, the URL or the method
        Cancelled,      // the awaiting task was cancelled
        BodyTooLarge,   // the body exceeded the cap
    };
    Kind kind = Kind::Connect;
    std::string detail; // the library's text, for logs

    bool is_timeout() const { return kind == Kind::Timeout; }
};

struct Response {
    unsigned status = 0;
    HeaderList headers; // names as received, in order
    std::string body;
    // Set when the status line and headers arrived but the body could not be read whole.
    std::optional<TransportError> body_error;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

} // namespace qm::http
