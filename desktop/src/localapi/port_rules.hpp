#pragma once
// Where the local API may listen: above the privileged ports and outside the keys' port range.
#include <cstdint>
#include <optional>
#include <string>

namespace qm::localapi {

// None when `port` is acceptable with keys from `port_start`, else the message for the user.
std::optional<std::string> validate_api_port(std::uint16_t port, std::uint16_t port_start);

} // namespace qm::localapi
