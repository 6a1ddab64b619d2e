#pragma once
// The HTTP side of a key port: CONNECT tunnels and absolute "http://" requests.
// Internal to the forwarder module; the pure parts are exposed for tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "forwarder/host_port.hpp"
#include "forwarder/shared.hpp"

namespace qm {

namespace http_reply {
inline constexpr std::string_view kBadRequestLine = "Quillmark: yeu cau khong hop le.";
inline constexpr std::string_view kBadConnectTarget = "Quillmark: dia chi CONNECT khong hop le.";
inline constexpr std::string_view kNotAProxyRequest =
    "Quillmark: day la cong proxy local. Hay cau hinh trinh duyet/app dung 127.0.0.1 voi cong nay "
    "lam HTTP hoac "
    "SOCKS5 proxy.";
inline constexpr std::string_view kNoUpstream =
    "Quillmark: key chua co IP, hay bam Ket noi hoac Doi IP trong app.";
inline constexpr std::string_view kAwaitingUpstream =
    "Quillmark: chua ro dia chi cua key, app dang hoi lai may chu; hay thu lai sau it giay.";
inline constexpr std::string_view kUpstreamUnreachable =
    "Quillmark: khong ket noi duoc toi IP proxy hien tai, hay Doi IP.";
inline constexpr std::string_view kUpstreamRefused =
    "Quillmark: IP proxy tu choi ket noi, hay Doi IP hoac kiem tra han key.";
inline constexpr std::string_view kDirectUnreachable =
    "Quillmark: khong ket noi truc tiep duoc toi dia chi nay.";
inline constexpr std::string_view kConnectEstablished =
    "HTTP/1.1 200 Connection established\r\nProxy-Agent: Quillmark-Desktop\r\n\r\n";
} // namespace http_reply

struct RequestLine {
    std::string_view method, target, version;
};

// The first line of the head split at single spaces; nothing when it has fewer than three parts.
std::optional<RequestLine> parse_request_line(std::string_view head);

bool is_connect_method(std::string_view method);

struct AbsoluteUri {
    HostPort target;
    std::string path; // what to send to the origin server
};

// "http://" (any case), optional user information (dropped), authority, then path and query.
std::optional<AbsoluteUri> parse_absolute_http_uri(std::string_view target);

// The head for an origin server reached directly: the origin-form request line, the client's
// headers without the hop-by-hop and proxy ones, and "Connection: close". Bytes pass unchanged.
std::string rewrite_request_head(std::string_view head, std::string_view method,
                                 std::string_view path, std::string_view version);

std::string error_response(unsigned status, std::string_view reason, std::string_view body);

// Writes an error reply and half-closes the stream; failures end the connection silently.
boost::asio::awaitable<void> write_error_response(boost::asio::ip::tcp::socket& stream,
                                                  unsigned status, std::string_view reason,
                                                  std::string_view body);

// Serves one HTTP proxy client whose first byte has been peeked.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::socket& client,
                                        ForwarderShared& shared);

} // namespace qm
