/*
 * Checks a requested local API port: any port below 1024 is refused, and so is any port inside the
 * keys' port range derived from `port_start`; an acceptable port gets no message.
 */
#include "localapi/port_rules.hpp"

#include <fmt/format.h>

#include "state/settings.hpp"

namespace qm::localapi {

std::optional<std::string> validate_api_port(std::uint16_t port, std::uint16_t port_start) {
    if (port < 1024) return "Cổng API phải trong khoảng 1024–65535.";
    const auto range = key_port_range(port_start);
    if (port >= range.first && port <= range.last)
        return fmt::format("Cổng {} nằm trong dải cổng của key ({}–{}). Hãy chọn cổng khác.", port,
                           range.first, range.last);
    return std::nullopt;
}

} // namespace qm::localapi
