#pragma once
// Why a key's IP is changed; only logged.
#include <cstdint>
#include <string_view>

namespace qm {

enum class IpChangeSource : std::uint8_t { Manual = 0, Auto = 1, Dead = 2, Api = 3 };

constexpr std::string_view ip_change_source_name(IpChangeSource source) {
    switch (source) {
    case IpChangeSource::Manual:
        return "Manual";
    case IpChangeSource::Auto:
        return "Auto";
    case IpChangeSource::Dead:
        return "Dead";
    case IpChangeSource::Api:
        return "Api";
    }
    return "Manual";
}

} // namespace qm
