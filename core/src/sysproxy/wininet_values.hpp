#pragma once
// The four values that make up the per-user proxy setting, as the WinINet rules see them.
#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// Each value is optional: absent means the value does not exist (or cannot be read as its type).
struct WinInetValues {
    std::optional<std::uint32_t> proxy_enable;  // "ProxyEnable"
    std::optional<std::string> proxy_server;    // "ProxyServer"
    std::optional<std::string> proxy_override;  // "ProxyOverride"
    std::optional<std::string> auto_config_url; // "AutoConfigURL"

    friend bool operator==(const WinInetValues&, const WinInetValues&) = default;
};

inline constexpr const char* kProxyEnable = "ProxyEnable";
inline constexpr const char* kProxyServer = "ProxyServer";
inline constexpr const char* kProxyOverride = "ProxyOverride";
inline constexpr const char* kAutoConfigUrl = "AutoConfigURL";

} // namespace qm
