/*
 * Serves one HTTP proxy client. serve_http reads the request head within the handshake limit,
 * splits its first line, and passes CONNECT requests to serve_connect and all others to
 * serve_absolute. serve_connect opens a tunnel through the upstream and hands both sockets to
 * relay. serve_absolute routes by the target host: it either connects straight to the origin with
 * a rewritten head, or sends the head as received to the upstream proxy. Failures before relaying
 * end in a plain-text error reply that half-closes the client. RequestLine holds views into the
 * head text, so that text must outlive it.
 */
#include "forwarder/http_front.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "forwarder/net.hpp"
#include "forwarder/relay.hpp"
#include "forwarder/tunnel.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace forwarder_detail;

namespace {

// The header name is the text before the first ':', trimmed and compared without regard to case. A
// line with no colon is tested whole.
bool is_hop_by_hop(std::string_view line) {
    auto name = trim_ascii(line.substr(0, line.find(':')));
    for (std::string_view dropped :
         {"connection", "keep-alive", "proxy-authorization", "proxy-connection"}) {
        if (equals_ignoring_ascii_case(name, dropped)) return true;
    }
    return false;
}

// Sends both pieces in one gathered write; an empty second piece adds nothing. The result is true
// only when every byte was written.
asio::awaitable<bool> write_all(tcp::socket& stream, std::string_view first,
                                std::string_view second = {}) {
    std::array<asio::const_buffer, 2> pieces{asio::buffer(first), asio::buffer(second)};
    auto [ec, n] = co_await asio::async_write(stream, pieces, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
}

// Maps each tunnel failure kind to a status and body: 503 while no usable upstream exists yet, and
// 502 when a connection could not be made or was refused.
asio::awaitable<void> reply_target_error(tcp::socket& client, const TargetError& error) {
    using Kind = TargetError::Kind;
    switch (error.kind) {
    case Kind::NoUpstream:
        co_await write_error_response(client, 503, "Service Unavailable", http_reply::kNoUpstream);
        break;
    case Kind::AwaitingUpstream:
        co_await write_error_response(client, 503, "Service Unavailable",
                                      http_reply::kAwaitingUpstream);
        break;
    case Kind::UpstreamUnreachable:
        co_await write_error_response(client, 502, "Bad Gateway", http_reply::kUpstreamUnreachable);
        break;
    case Kind::UpstreamRefused:
        co_await write_error_response(client, 502, "Bad Gateway", http_reply::kUpstreamRefused);
        break;
    case Kind::DirectUnreachable:
        co_await write_error_response(client, 502, "Bad Gateway", http_reply::kDirectUnreachable);
        break;
    }
}

asio::awaitable<void> serve_connect(tcp::socket& client, ForwarderShared& shared,
                                    std::string_view raw_target, std::string_view client_leftover) {
    // CONNECT targets default to port 443. The host must parse and must also pass
    // is_acceptable_target_host, or the client gets a 400 reply.
    auto target = parse_host_port(utf8_lossy(raw_target), 443);
    if (!target || !is_acceptable_target_host(target->host)) {
        co_await write_error_response(client, 400, "Bad Request", http_reply::kBadConnectTarget);
        co_return;
    }
    auto tunnel = co_await connect_via_upstream(shared, std::move(target->host), target->port);
    if (!tunnel) {
        co_await reply_target_error(client, tunnel.error());
        co_return;
    }
    // The 200 line goes first, with any bytes the upstream sent after its own reply behind it in
    // the same write, so the client sees them in order.
    if (!co_await write_all(client, http_reply::kConnectEstablished, tunnel->leftover)) co_return;
    // Bytes the client sent after its CONNECT head are forwarded before relaying starts; without
    // this step they would be lost.
    if (!client_leftover.empty() && !co_await write_all(tunnel->stream, client_leftover)) co_return;
    co_await relay(client, tunnel->stream, shared, tunnel->subscription);
}

asio::awaitable<void> serve_absolute(tcp::socket& client, ForwarderShared& shared, const Head& head,
                                     const RequestLine& line) {
    auto uri = parse_absolute_http_uri(line.target);
    if (!uri) {
        co_await write_error_response(client, 400, "Bad Request", http_reply::kNotAProxyRequest);
        co_return;
    }
    // The generation is read before routing. It is passed with the success or error record and to
    // relay, so each outcome is tied to the upstream setting that routed it.
    const auto generation = shared.upstream_changed.value();
    auto host = utf8_lossy(uri->target.host);
    auto route = shared.route(host);
    switch (route.kind) {
    case Route::Kind::NoUpstream:
        co_await write_error_response(client, 503, "Service Unavailable", http_reply::kNoUpstream);
        co_return;
    case Route::Kind::AwaitingUpstream:
        co_await write_error_response(client, 503, "Service Unavailable",
                                      http_reply::kAwaitingUpstream);
        co_return;
    // A direct route connects to the origin itself. The head is then rewritten to origin-form with
    // hop-by-hop headers removed and "Connection: close" added.
    case Route::Kind::Direct: {
        auto origin = co_await connect_tcp(shared.blocking, std::move(host), uri->target.port,
                                           shared.limits.connect);
        if (!origin) {
            co_await write_error_response(client, 502, "Bad Gateway",
                                          http_reply::kDirectUnreachable);
            co_return;
        }
        auto rewritten = rewrite_request_head(head.head, line.method, uri->path, line.version);
        if (!co_await write_all(*origin, rewritten, head.leftover)) co_return;
        co_await relay(client, *origin, shared, std::nullopt);
        co_return;
    }
    // An upstream route sends the client's head unchanged, absolute-form request line and all
    // headers included, together with the bytes read after it.
    case Route::Kind::Upstream: {
        auto upstream = co_await connect_tcp(shared.blocking, route.upstream.host,
                                             route.upstream.port, shared.limits.connect);
        if (!upstream) {
            // A failed connect is recorded under the generation read above, with text such as
            // "upstream connect: connection refused".
            shared.record_upstream_error(
                "upstream connect: " + describe_connect_error(upstream.error()), generation);
            co_await write_error_response(client, 502, "Bad Gateway",
                                          http_reply::kUpstreamUnreachable);
            co_return;
        }
        shared.record_upstream_success(generation);
        if (!co_await write_all(*upstream, head.head, head.leftover)) co_return;
        co_await relay(client, *upstream, shared, generation);
        co_return;
    }
    }
}

} // namespace

// Only the first line of the head is split, at single spaces. For "GET / HTTP/1.1" the parts are
// "GET", "/" and "HTTP/1.1". Any fourth part is ignored, and doubled spaces give empty parts.
std::optional<RequestLine> parse_request_line(std::string_view head) {
    auto line = head.substr(0, head.find("\r\n"));
    std::array<std::string_view, 3> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // Once start passes the line's end, fewer than three parts exist. For example, "GET /"
        // fails on its third pass, with start 6 against a length of 5.
        if (start > line.size()) return std::nullopt;
        auto space = line.find(' ', start);
        auto end = space == std::string_view::npos ? line.size() : space;
        parts[i] = line.substr(start, end - start);
        start = end + 1;
    }
    return RequestLine{parts[0], parts[1], parts[2]};
}

bool is_connect_method(std::string_view method) {
    return equals_ignoring_ascii_case(method, "CONNECT");
}

std::optional<AbsoluteUri> parse_absolute_http_uri(std::string_view target) {
    if (target.size() < 7 || !equals_ignoring_ascii_case(target.substr(0, 7), "http://"))
        return std::nullopt;
    auto rest = target.substr(7);
    auto authority_end = rest.find_first_of("/?");
    if (authority_end == std::string_view::npos) authority_end = rest.size();
    auto authority = rest.substr(0, authority_end);
    auto tail = rest.substr(authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);

    AbsoluteUri out;
    // An absent path becomes "/", and a bare query gets one in front of it, so "?q=1" is sent as
    // "/?q=1".
    if (tail.empty()) {
        out.path = "/";
    } else if (tail.front() == '?') {
        out.path = "/";
        out.path += tail;
    } else {
        out.path = tail;
    }
    auto host_port = parse_host_port(authority, 80);
    if (!host_port || host_port->host.empty()) return std::nullopt;
    out.target = std::move(*host_port);
    return out;
}

std::string rewrite_request_head(std::string_view head, std::string_view method,
                                 std::string_view path, std::string_view version) {
    std::string out;
    out.reserve(head.size() + 32);
    out += method;
    out += ' ';
    out += path;
    out += ' ';
    out += version;
    out += "\r\n";
    bool first = true;
    std::size_t start = 0;
    // The loop runs while start is at most the size, so that a last line without a trailing CRLF
    // is still seen. The empty pieces from the final blank line are then skipped.
    while (start <= head.size()) {
        auto end = head.find("\r\n", start);
        if (end == std::string_view::npos) end = head.size();
        auto piece = head.substr(start, end - start);
        start = end + 2;
        // The client's own request line is dropped, since the new one was written above.
        if (first) {
            first = false;
            continue;
        }
        if (piece.empty() || is_hop_by_hop(piece)) continue;
        out += piece;
        out += "\r\n";
    }
    // This line also closes the head with the blank line, so the origin ends the connection after
    // one response.
    out += "Connection: close\r\n\r\n";
    return out;
}

std::string error_response(unsigned status, std::string_view reason, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out += reason;
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    // Content-Length counts the body's bytes, so a 5-byte body gives "Content-Length: 5".
    out += std::to_string(body.size());
    out += "\r\nConnection: close\r\nProxy-Agent: Quillmark-Desktop\r\n\r\n";
    out += body;
    return out;
}

asio::awaitable<void> write_error_response(tcp::socket& stream, unsigned status,
                                           std::string_view reason, std::string_view body) {
    auto reply = error_response(status, reason, body);
    if (!co_await write_all(stream, reply)) co_return;
    boost::system::error_code ignored;
    // Half-closing the send side tells the client that the reply is complete; errors are ignored
    // because the connection ends either way.
    stream.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_http(tcp::socket& client, ForwarderShared& shared) {
    // A head that times out, ends early or is too large ends the connection without any reply.
    auto head = co_await read_head_within(client, shared.limits.handshake);
    if (!head) co_return;
    auto line = parse_request_line(head->head);
    if (!line) {
        co_await write_error_response(client, 400, "Bad Request", http_reply::kBadRequestLine);
        co_return;
    }
    if (is_connect_method(line->method)) {
        co_await serve_connect(client, shared, line->target, head->leftover);
    } else {
        co_await serve_absolute(client, shared, *head, *line);
    }
}

} // namespace qm
