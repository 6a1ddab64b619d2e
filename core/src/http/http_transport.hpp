#pragma once
// The HTTP client of the program: libcurl driven by a multi handle on a thread of its own.
// Coroutines await exchanges without ever blocking a runtime thread; cancelling the awaiting
// coroutine cancels its transfer.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "http/http_types.hpp"
#include "util/result.hpp"

namespace qm::http {

using Outcome = Result<Response, TransportError>;

class HttpTransport {
public:
    // Starts the transfer thread. Fails with curl's text when curl cannot be set up.
    static Result<std::shared_ptr<HttpTransport>, std::string> create();

    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Completes on the awaiting coroutine's executor.
    boost::asio::awaitable<Outcome> perform(Request request);

    class Impl;

private:
    explicit HttpTransport(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Whether a header name or value could be sent as it is (no CR, LF or NUL).
bool header_text_allowed(std::string_view text);

// Form-encodes (application/x-www-form-urlencoded) one query component.
std::string form_encode(std::string_view text);

// A proxy address as curl should use it. A text without "://" is an HTTP proxy ("host:port"
// must not read as a scheme); a SOCKS proxy without a port uses 1080. The error is a short text.
Result<std::string, std::string> normalize_proxy_url(std::string_view text);

// The URL with every query value whose name is in `secret_names` masked, for logs.
std::string url_for_log(std::string_view url);

} // namespace qm::http
