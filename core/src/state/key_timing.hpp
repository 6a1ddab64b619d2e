#pragma once
// The service's pace for IP changes by key type.
#include <cstdint>

#include "api/records.hpp"

namespace qm {

// How long the service makes a key wait after a change when it does not say.
constexpr std::int64_t default_change_wait_secs(KeyType type) {
    return type == KeyType::VIP_1H ? 20 : 60;
}

// The shortest automatic rotation a key may have.
constexpr std::uint64_t min_auto_rotate_secs(KeyType type) {
    return type == KeyType::VIP_1H ? 25 : 65;
}

} // namespace qm
