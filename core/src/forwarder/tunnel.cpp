/*
 * Opens the byte stream to a client's target: either a plain TCP connect, or a CONNECT request
 * sent to the routed upstream proxy followed by reading its answer head. The upstream generation
 * is read before routing. It is passed to every record_upstream_* call and stored in the returned
 * Tunnel, which ties each outcome to the upstream setting it was made under. A 2xx answer yields
 * the upstream socket plus any bytes read past the head; every other result maps to a TargetError
 * kind.
 */
#include "forwarder/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "forwarder/net.hpp"
#include "util/utf8.hpp"

namespace qm {

namespace asio = boost::asio;
using namespace forwarder_detail;

// Returns 0 in these cases: non-UTF-8 input, a first line with no space, or a version token
// shorter than five bytes or not starting with HTTP/. The status token runs from after the first
// space to the next space or the end of the line, so "HTTP/1.1 407 Proxy Auth" gives "407". An
// empty optional from the parse becomes 0.
std::uint16_t parse_upstream_status(std::string_view head) {
    if (!utf8_valid(head)) return 0;
    auto line = head.substr(0, head.find("\r\n"));
    auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    auto version = line.substr(0, space);
    if (version.size() < 5 || !version.starts_with("HTTP/")) return 0;
    auto rest = line.substr(space + 1);
    auto status = parse_port_number(rest.substr(0, rest.find(' ')));
    return status.value_or(0);
}

std::string upstream_connect_request(std::string_view authority) {
    std::string out;
    // The fixed text comes to 59 bytes, so 64 plus two copies of the authority covers the whole
    // request without reallocating.
    out.reserve(2 * authority.size() + 64);
    out += "CONNECT ";
    out += authority;
    out += " HTTP/1.1\r\nHost: ";
    out += authority;
    out += "\r\nProxy-Connection: Keep-Alive\r\n\r\n";
    return out;
}

bool is_acceptable_target_host(std::string_view host) {
    // Rejects every byte below 0x20 and DEL; bytes from 0x80 up pass.
    for (unsigned char c : host) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

asio::awaitable<Result<Tunnel, TargetError>>
connect_via_upstream(ForwarderShared& shared, std::string host, std::uint16_t port) {
    using Kind = TargetError::Kind;
    const auto generation = shared.upstream_changed.value();
    auto route = shared.route(host);
    if (route.kind == Route::Kind::NoUpstream) co_return unexpected(TargetError{Kind::NoUpstream});
    if (route.kind == Route::Kind::AwaitingUpstream)
        co_return unexpected(TargetError{Kind::AwaitingUpstream});

    if (route.kind == Route::Kind::Direct) {
        auto direct =
            co_await connect_tcp(shared.blocking, std::move(host), port, shared.limits.connect);
        if (!direct) co_return unexpected(TargetError{Kind::DirectUnreachable});
        co_return Tunnel{std::move(*direct), {}, std::nullopt};
    }

    auto upstream = co_await connect_tcp(shared.blocking, route.upstream.host, route.upstream.port,
                                         shared.limits.connect);
    if (!upstream) {
        shared.record_upstream_error(
            "upstream connect: " + describe_connect_error(upstream.error()), generation);
        co_return unexpected(TargetError{Kind::UpstreamUnreachable});
    }
    auto& stream = *upstream;

    auto request = upstream_connect_request(format_authority(host, port));
    // A truthy result from write_all_now means the write failed.
    if (co_await write_all_now(stream, request)) {
        shared.record_upstream_failure("upstream write failed", generation);
        co_return unexpected(TargetError{Kind::UpstreamUnreachable});
    }

    auto answer = co_await read_head_within(stream, shared.limits.upstream_answer);
    if (!answer) {
        shared.record_upstream_failure("upstream did not answer CONNECT", generation);
        co_return unexpected(TargetError{Kind::UpstreamUnreachable});
    }

    auto status = parse_upstream_status(answer->head);
    // Only a 2xx answer opens the tunnel. An unreadable head gives status 0, which falls through
    // to UpstreamRefused carrying 0.
    if (status >= 200 && status <= 299) {
        shared.record_upstream_success(generation);
        co_return Tunnel{std::move(stream), std::move(answer->leftover), generation};
    }
    shared.record_upstream_error("upstream CONNECT status " + std::to_string(status), generation);
    co_return unexpected(TargetError{Kind::UpstreamRefused, status});
}

} // namespace qm
