#pragma once
// The WinINet reading and writing rules for the four proxy values, over any settings store.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sysproxy/internet_settings_store.hpp"
#include "sysproxy/proxy_config.hpp"
#include "sysproxy/wininet_values.hpp"

namespace qm {

// A DWORD of exactly 4 bytes (either byte order) or nothing.
std::optional<std::uint32_t> decode_dword(const RegistryValue& value);
// Text of a string value up to its first terminator; nothing for other types or invalid UTF-8.
std::optional<std::string> decode_text(const RegistryValue& value);

// Opens the store (failure: its error) and reads the four values; unreadable values are absent.
Result<WinInetValues, SysProxyError> read_wininet_values(InternetSettingsStore& store);

// Writes (or, when absent, deletes) the four values. Value by value in their fixed order unless
// the store writes them as one change: then the first failure ends it, earlier values stay
// written and no notification is sent.
Result<void, SysProxyError> write_wininet_values(InternetSettingsStore& store,
                                                 const WinInetValues& values);

// The values that point the system at `config`.
WinInetValues values_for(const ProxyConfig& config);

// Trimmed entries, empty ones dropped, runs of equal neighbours reduced to one, joined by ";".
std::string proxy_override_text(const std::vector<std::string>& bypass);

// Whether the proxy is on and one of its servers is this machine (localhost, ::1, 127.x).
bool points_to_local_proxy(const WinInetValues& values);
Result<bool, SysProxyError> points_to_local_proxy(InternetSettingsStore& store);

// Whether `now` still carries a switch that saved `saved` and applied each of `applied` in turn:
// the proxy on and one of its protocols at one of them, or every value still either the saved
// one or one of ours (a switch cut short between two writes). False once the user chose a
// setting of their own.
bool carries_switch(const WinInetValues& now, const WinInetValues& saved,
                    std::span<const ProxyConfig> applied);

// Whether the proxy is on and one of its protocols points at one of `applied`.
bool points_at_any(const WinInetValues& now, std::span<const ProxyConfig> applied);

// carries_switch over a store's native form, which says more than the four values (GNOME's
// "Automatic" without an address reads as no proxy there): every setting `saved` names is either
// the saved value or one that some switch wrote; `same` compares two values of one setting.
bool native_carries_switch(
    const NativeSnapshot& now, const NativeSnapshot& saved, std::span<const NativeSnapshot> written,
    const std::function<bool(std::string_view, const std::optional<std::string>&,
                             const std::optional<std::string>&)>& same);

// Switches the proxy off, keeping its server and bypass list, and drops the configuration script.
Result<void, SysProxyError> disable_wininet_proxy(InternetSettingsStore& store);

} // namespace qm
