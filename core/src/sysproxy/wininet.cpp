/*
 * Encodes and decodes registry-style values, moves the four proxy values in and out of an
 * InternetSettingsStore, and judges what the current setting says about a switch. read_values and
 * write_values open the store's key and convert each value; write_values signals the first-write
 * step and notifies only after all four keys are done. values_for and proxy_override_text build
 * what a switch writes. server_targets and entry_host parse ProxyServer text so that
 * points_at_any, carries_switch and points_to_local_proxy can compare hosts in lower case.
 * native_carries_switch runs the same test over a store's native keys, with the caller supplying
 * the comparison.
 */
#include "sysproxy/wininet.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "sysproxy/switch_steps.hpp"
#include "util/utf8.hpp"

namespace qm {

// Packs n least significant byte first; for example, 1 becomes the bytes 01 00 00 00.
RegistryValue RegistryValue::dword(std::uint32_t n) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return {RegistryType::Dword, std::move(bytes)};
}

// Anything other than exactly four bytes, or a type other than the two DWORD kinds, yields
// nothing.
std::optional<std::uint32_t> decode_dword(const RegistryValue& value) {
    if (value.data.size() != 4) return std::nullopt;
    auto byte = [&](int i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(value.data[i]));
    };
    // Bytes 01 00 00 00 give 1 as Dword, while the same bytes read as DwordBigEndian give
    // 16777216.
    if (value.type == RegistryType::Dword)
        return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    if (value.type == RegistryType::DwordBigEndian)
        return byte(3) | byte(2) << 8 | byte(1) << 16 | byte(0) << 24;
    return std::nullopt;
}

std::optional<std::string> decode_text(const RegistryValue& value) {
    if (value.type != RegistryType::String && value.type != RegistryType::ExpandString)
        return std::nullopt;
    std::string_view text = value.data;
    // Cuts at the first NUL, so a stored terminator and anything after it are dropped; invalid
    // UTF-8 is then rejected instead of being passed on.
    text = text.substr(0, text.find('\0'));
    if (!utf8_valid(text)) return std::nullopt;
    return std::string(text);
}

// Delegates to the store's read_values below; write_wininet_values likewise delegates to
// write_values.
Result<WinInetValues, SysProxyError> read_wininet_values(InternetSettingsStore& store) {
    return store.read_values();
}

Result<void, SysProxyError> write_wininet_values(InternetSettingsStore& store,
                                                 const WinInetValues& values) {
    return store.write_values(values);
}

// Only a failure to open the key fails the read; a value that is missing or fails to decode is
// left absent, so one bad value never fails the whole read.
Result<WinInetValues, SysProxyError> InternetSettingsStore::read_values() {
    auto key = open();
    if (!key) return std::unexpected(key.error());
    WinInetValues v;
    auto text = [&](const char* name) -> std::optional<std::string> {
        auto raw = (*key)->get(name);
        return raw ? decode_text(*raw) : std::nullopt;
    };
    // proxy_enable stays absent when the key is missing or is not a four-byte DWORD.
    if (auto raw = (*key)->get(kProxyEnable)) v.proxy_enable = decode_dword(*raw);
    v.proxy_server = text(kProxyServer);
    v.proxy_override = text(kProxyOverride);
    v.auto_config_url = text(kAutoConfigUrl);
    return v;
}

Result<void, SysProxyError> InternetSettingsStore::write_values(const WinInetValues& values) {
    auto key = open();
    if (!key) return std::unexpected(key.error());
    InternetSettingsKey& k = **key;

    // A present value is set and an absent one is removed, so the keys end up matching `values`
    // one by one.
    auto step = [&](const char* name, std::optional<RegistryValue> value) {
        return value ? k.set(name, *value) : k.remove(name);
    };
    auto as_string = [](const std::optional<std::string>& text) -> std::optional<RegistryValue> {
        if (!text) return std::nullopt;
        return RegistryValue::string(*text);
    };

    std::optional<RegistryValue> enable;
    if (values.proxy_enable) enable = RegistryValue::dword(*values.proxy_enable);
    // ProxyEnable is written first and the first-write step fires right after it. Any failing step
    // returns at once, leaving the earlier keys written and sending no notification.
    if (auto r = step(kProxyEnable, enable); !r) return r;
    reached_switch_step(switch_step::kFirstWrite);
    if (auto r = step(kProxyServer, as_string(values.proxy_server)); !r) return r;
    if (auto r = step(kProxyOverride, as_string(values.proxy_override)); !r) return r;
    if (auto r = step(kAutoConfigUrl, as_string(values.auto_config_url)); !r) return r;
    // The opened key is released before the change notification goes out.
    key->reset();
    notify_changed();
    return {};
}

// For example, {" a", "a", "", "b", "a"} gives "a;b;a": the second "a" equals its kept neighbour
// and is skipped, the empty entry is dropped, and the last "a" follows "b", so it stays.
std::string proxy_override_text(const std::vector<std::string>& bypass) {
    std::string out;
    std::string_view previous;
    bool any = false;
    for (const auto& entry : bypass) {
        std::string_view trimmed = utf8_trim(entry);
        if (trimmed.empty()) continue;
        if (any && trimmed == previous) continue;
        if (any) out += ';';
        out += trimmed;
        previous = trimmed;
        any = true;
    }
    return out;
}

WinInetValues values_for(const ProxyConfig& config) {
    WinInetValues v;
    v.proxy_enable = 1;
    v.proxy_server = config.host + ":" + std::to_string(config.port);
    v.proxy_override = proxy_override_text(config.bypass);
    return v;
}

namespace {

// Lowers ASCII only; every other byte, including the bytes of multibyte UTF-8, passes through
// unchanged.
std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One "ProxyServer" entry reduced to its lower-case host, port and brackets removed.
std::string entry_host(std::string_view entry) {
    // For example, "http=[::1]:8080" keeps "[::1]:8080", the brackets reduce it to "::1", and the
    // port is gone with the closing bracket.
    if (auto eq = entry.rfind('='); eq != std::string_view::npos) entry = entry.substr(eq + 1);
    entry = utf8_trim(entry);
    while (!entry.empty() && entry.front() == '[')
        entry.remove_prefix(1);
    if (auto close = entry.find(']'); close != std::string_view::npos)
        entry = entry.substr(0, close);
    // A trailing run of digits is cut only when its colon is the only one, so "LocalHost:80"
    // becomes "localhost" while an unbracketed "::1" keeps its last group.
    if (auto colon = entry.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = entry.substr(colon + 1);
        bool digits = port.find_first_not_of("0123456789") == std::string_view::npos;
        bool single = entry.substr(0, colon).find(':') == std::string_view::npos;
        if (digits && single) entry = entry.substr(0, colon);
    }
    return lower_case(entry);
}

// "ProxyServer" as protocol -> "host:port", both in lower case; a plain entry serves http and
// https, as the settings stores read and write it.
std::map<std::string, std::string> server_targets(const std::optional<std::string>& server) {
    // For example, "http=A:1;https=B:2" gives {http: a:1, https: b:2}, and a plain "A:1" sets both
    // http and https. A later entry for the same protocol overwrites an earlier one, and empty
    // entries are skipped.
    std::map<std::string, std::string> out;
    if (!server) return out;
    std::string_view rest = *server;
    for (;;) {
        auto semi = rest.find(';');
        std::string_view entry = utf8_trim(rest.substr(0, semi));
        if (auto eq = entry.find('='); eq != std::string_view::npos)
            out[lower_case(utf8_trim(entry.substr(0, eq)))] =
                lower_case(utf8_trim(entry.substr(eq + 1)));
        else if (!entry.empty())
            out["http"] = out["https"] = lower_case(entry);
        if (semi == std::string_view::npos) return out;
        rest.remove_prefix(semi + 1);
    }
}

} // namespace

bool points_at_any(const WinInetValues& now, std::span<const ProxyConfig> applied) {
    if (now.proxy_enable != 1u) return false;
    const auto targets = server_targets(now.proxy_server);
    for (const ProxyConfig& config : applied) {
        const std::string at = lower_case(config.host + ":" + std::to_string(config.port));
        for (const auto& [protocol, target] : targets)
            if (target == at) return true;
    }
    return false;
}

// Only keys that the saved form names are examined, and keys found only in `now` are ignored. Each
// must match its saved value or the value some written form gives it. With no saved keys, the
// result is true.
bool native_carries_switch(
    const NativeSnapshot& now, const NativeSnapshot& saved, std::span<const NativeSnapshot> written,
    const std::function<bool(std::string_view, const std::optional<std::string>&,
                             const std::optional<std::string>&)>& same) {
    // A setting a form does not name is at its default there.
    auto value_in = [](const NativeSnapshot& form, const std::string& name) {
        for (const auto& [key, value] : form.keys)
            if (key == name) return value;
        return std::optional<std::string>{};
    };
    for (const auto& [name, saved_value] : saved.keys) {
        const auto current = value_in(now, name);
        if (same(name, current, saved_value)) continue;
        if (std::ranges::none_of(written, [&](const NativeSnapshot& ours) {
                return same(name, current, value_in(ours, name));
            }))
            return false;
    }
    return true;
}

bool carries_switch(const WinInetValues& now, const WinInetValues& saved,
                    std::span<const ProxyConfig> applied) {
    using Targets = std::map<std::string, std::string>;
    const Targets targets = server_targets(now.proxy_server);
    // Pointing at one of our ports settles it. Otherwise every value must come from some side: the
    // saved values or values_for of an applied config.
    if (points_at_any(now, applied)) return true;

    // Every value either the saved one or one that some apply wrote.
    std::vector<WinInetValues> sides{saved};
    for (const ProxyConfig& config : applied)
        sides.push_back(values_for(config));
    auto any_side = [&](auto member) {
        return std::ranges::any_of(
            sides, [&](const WinInetValues& v) { return now.*member == v.*member; });
    };
    // Each of these three values may match a different side. For example, a switch cut after the
    // first write leaves ProxyEnable 1 from values_for beside the saved override and script, so it
    // still counts as ours.
    if (!any_side(&WinInetValues::proxy_enable) || !any_side(&WinInetValues::proxy_override) ||
        !any_side(&WinInetValues::auto_config_url))
        return false;
    std::vector<Targets> side_targets;
    for (const auto& v : sides)
        side_targets.push_back(server_targets(v.proxy_server));
    auto target_of = [](const Targets& m, const std::string& protocol) {
        auto it = m.find(protocol);
        return it == m.end() ? std::string() : it->second;
    };
    // Protocols from every side and from `now` are all checked, so a protocol that was added or
    // removed fails unless some side has it the same way. A protocol missing from a map compares
    // as an empty target.
    std::vector<std::string> protocols;
    for (const Targets& t : side_targets)
        for (const auto& [protocol, target] : t)
            protocols.push_back(protocol);
    for (const auto& [protocol, target] : targets)
        protocols.push_back(protocol);
    for (const auto& protocol : protocols) {
        const std::string current = target_of(targets, protocol);
        if (std::ranges::none_of(
                side_targets, [&](const Targets& t) { return target_of(t, protocol) == current; }))
            return false;
    }
    return true;
}

bool points_to_local_proxy(const WinInetValues& values) {
    if (values.proxy_enable != 1u || !values.proxy_server) return false;
    std::string_view rest = *values.proxy_server;
    for (;;) {
        auto semi = rest.find(';');
        std::string_view entry = rest.substr(0, semi);
        // An entry that trims to nothing is skipped; entry_host of it is empty and matches none.
        std::string host = entry_host(entry);
        if (host == "localhost" || host == "::1" || (host.size() > 3 && host.starts_with("127.")))
            return true;
        if (semi == std::string_view::npos) return false;
        rest.remove_prefix(semi + 1);
    }
}

Result<bool, SysProxyError> points_to_local_proxy(InternetSettingsStore& store) {
    auto values = read_wininet_values(store);
    // A read failure comes back as an error, not as a false answer.
    if (!values) return std::unexpected(values.error());
    return points_to_local_proxy(*values);
}

Result<void, SysProxyError> disable_wininet_proxy(InternetSettingsStore& store) {
    // Writes back what it read, so every value other than enable and the script keeps its current
    // form, absent ones included. A failed read writes nothing.
    auto values = read_wininet_values(store);
    if (!values) return std::unexpected(values.error());
    WinInetValues off = *values;
    off.proxy_enable = 0;
    off.auto_config_url.reset();
    return write_wininet_values(store, off);
}

} // namespace qm
