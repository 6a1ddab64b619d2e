#pragma once
// The system-proxy setting the client applies: a local proxy and the hosts that bypass it.
#include <cstdint>
#include <string>
#include <vector>

namespace qm {

struct ProxyConfig {
    std::string host; // the application passes the loopback address
    std::uint16_t port = 0;
    std::vector<std::string> bypass; // as configured; cleaned up when written

    friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

} // namespace qm
