#pragma once
// Reaching a client's target: directly for hosts on the direct list, otherwise through a CONNECT
// tunnel opened on the key's upstream proxy. Internal to the forwarder module.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "forwarder/shared.hpp"
#include "util/result.hpp"

namespace qm {

struct TargetError {
    enum class Kind {
        NoUpstream,
        AwaitingUpstream,
        UpstreamUnreachable,
        UpstreamRefused,
        DirectUnreachable
    };
    Kind kind;
    std::uint16_t status = 0; // UpstreamRefused: the upstream's status, 0 when unreadable
};

struct Tunnel {
    boost::asio::ip::tcp::socket stream;
    std::string leftover; // target bytes the upstream sent after its answer
    std::optional<std::uint64_t>
        subscription; // upstream generation seen; only through the upstream
};

// The status of an upstream's answer head: the first line must read "HTTP/... <status>"; 0 when
// it does not (or the head is not UTF-8).
std::uint16_t parse_upstream_status(std::string_view head);

// The CONNECT request sent to the upstream for a target authority.
std::string upstream_connect_request(std::string_view authority);

// A target host that would change the meaning of the request sent upstream (CR, LF, NUL or any
// other control byte) is refused before it is used.
bool is_acceptable_target_host(std::string_view host);

boost::asio::awaitable<Result<Tunnel, TargetError>>
connect_via_upstream(ForwarderShared& shared, std::string host, std::uint16_t port);

} // namespace qm
