#include "sysproxy/gsettings_store.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "sysproxy/wininet.hpp"
#include "util/utf8.hpp"

namespace qm {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr const char* kProtocols[] = {"http", "https", "socks"};

// The GNOME keys this store writes, as "child.key" (root keys without a prefix). Only these are
// saved in a native snapshot; the authentication keys are deliberately not among them.
constexpr const char* kNativeKeys[] = {
    "mode",       "ignore-hosts", "autoconfig-url", "http.host",  "http.port",
    "https.host", "https.port",   "socks.host",     "socks.port",
};

struct GVariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};

std::string take_string(gchar* text) {
    std::unique_ptr<gchar, GFreeDeleter> owned(text);
    return text ? std::string(text) : std::string();
}

std::string protocol_schema(std::string_view protocol) {
    return std::string(kSchema) + "." + std::string(protocol);
}

// A live view of the proxy schema for one operation on one thread. GSettings delivers its
// change signals to the thread-default main context of its creator: a private context keeps
// them away from the GUI thread's loop, and is drained and freed with the session.
class Session {
public:
    explicit Session(std::mutex& mutex)
        : lock_(mutex)
        , context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
        // Each by its own id, checked by open_default: the parent's child list is not relied on.
        root_ = g_settings_new(kSchema);
        for (int i = 0; i < 3; ++i)
            children_[i] = g_settings_new(protocol_schema(kProtocols[i]).c_str());
    }
    ~Session() {
        for (GSettings* child : children_)
            g_object_unref(child);
        g_object_unref(root_);
        // Change notices queued here from other threads each hold a settings object, which
        // holds this context: deliver them, or neither is ever freed.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    GSettings* root() const { return root_; }
    GSettings* protocol(int i) const { return children_[i]; }

    // "http.port" -> (the http child, "port"); "mode" -> (root, "mode").
    std::pair<GSettings*, std::string> resolve(std::string_view name) const {
        auto dot = name.find('.');
        if (dot == std::string_view::npos) return {root_, std::string(name)};
        for (int i = 0; i < 3; ++i)
            if (name.substr(0, dot) == kProtocols[i])
                return {children_[i], std::string(name.substr(dot + 1))};
        return {nullptr, {}};
    }

private:
    std::unique_lock<std::mutex> lock_;
    GMainContext* context_;
    GSettings* root_ = nullptr;
    GSettings* children_[3] = {};
};

SysProxyError not_writable(const std::string& key) {
    return SysProxyError::io("proxy setting " + key + " is not writable");
}

Result<void, SysProxyError> set_string(GSettings* s, const char* key, const std::string& value) {
    if (!g_settings_set_string(s, key, value.c_str())) return std::unexpected(not_writable(key));
    return {};
}

Result<void, SysProxyError> set_int(GSettings* s, const char* key, int value) {
    if (!g_settings_set_int(s, key, value)) return std::unexpected(not_writable(key));
    return {};
}

Result<void, SysProxyError> reset(GSettings* s, const char* key) {
    if (!g_settings_is_writable(s, key)) return std::unexpected(not_writable(key));
    g_settings_reset(s, key);
    return {};
}

struct HostPort {
    std::string host;
    int port = 0;
};

std::string format_host_port(const HostPort& hp) {
    bool v6 = hp.host.find(':') != std::string::npos;
    return (v6 ? "[" + hp.host + "]" : hp.host) + ":" + std::to_string(hp.port);
}

HostPort parse_host_port(std::string_view text) {
    if (auto scheme = text.find("://"); scheme != std::string_view::npos)
        text = text.substr(scheme + 3);
    HostPort hp;
    std::string_view port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        hp.host =
            std::string(text.substr(1, close == std::string_view::npos ? text.npos : close - 1));
        if (close != std::string_view::npos && text.substr(close + 1).starts_with(':'))
            port = text.substr(close + 2);
    } else if (auto colon = text.find(':'); colon != std::string_view::npos &&
                                            text.find(':', colon + 1) == std::string_view::npos) {
        hp.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    } else {
        hp.host = std::string(text);
    }
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec == std::errc() && end == port.data() + port.size() && n >= 0 && n <= 65535) hp.port = n;
    return hp;
}

// "h:p" applies to http and https; "proto=h:p" entries to their protocol (ftp and the like
// have no place in GNOME's three and are dropped).
std::array<HostPort, 3> parse_proxy_server(std::string_view text) {
    std::array<HostPort, 3> out;
    for (;;) {
        auto semi = text.find(';');
        std::string_view entry = utf8_trim(text.substr(0, semi));
        if (!entry.empty()) {
            auto eq = entry.find('=');
            if (eq == std::string_view::npos) {
                out[0] = out[1] = parse_host_port(entry);
            } else {
                std::string proto(utf8_trim(entry.substr(0, eq)));
                for (char& c : proto)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                for (int i = 0; i < 3; ++i)
                    if (proto == kProtocols[i])
                        out[i] = parse_host_port(utf8_trim(entry.substr(eq + 1)));
            }
        }
        if (semi == std::string_view::npos) break;
        text.remove_prefix(semi + 1);
    }
    return out;
}

std::optional<std::string> format_proxy_server(const std::array<HostPort, 3>& hp) {
    const HostPort& http = hp[0];
    const HostPort& https = hp[1];
    const HostPort& socks = hp[2];
    if (!http.host.empty() && http.host == https.host && http.port == https.port &&
        socks.host.empty())
        return format_host_port(http);
    std::string out;
    for (int i = 0; i < 3; ++i) {
        if (hp[i].host.empty()) continue;
        if (!out.empty()) out += ';';
        out += std::string(kProtocols[i]) + "=" + format_host_port(hp[i]);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

WinInetValues read_view(const Session& s) {
    WinInetValues v;
    std::string mode = take_string(g_settings_get_string(s.root(), "mode"));
    v.proxy_enable = mode == "manual" ? 1u : 0u;

    std::array<HostPort, 3> hosts;
    for (int i = 0; i < 3; ++i) {
        hosts[i].host = take_string(g_settings_get_string(s.protocol(i), "host"));
        hosts[i].port = g_settings_get_int(s.protocol(i), "port");
    }
    v.proxy_server = format_proxy_server(hosts);

    gchar** ignore = g_settings_get_strv(s.root(), "ignore-hosts");
    std::string joined;
    for (gchar** p = ignore; p && *p; ++p) {
        if (!joined.empty()) joined += ';';
        joined += *p;
    }
    g_strfreev(ignore);
    v.proxy_override = joined;

    std::string url = take_string(g_settings_get_string(s.root(), "autoconfig-url"));
    if (mode == "auto" && !url.empty()) v.auto_config_url = url;
    return v;
}

// The four values as they stand after a change, written as the GNOME keys they decide.
class GnomeProxyKey final : public InternetSettingsKey {
public:
    explicit GnomeProxyKey(std::mutex& mutex)
        : session_(mutex)
        , view_(read_view(session_)) {}

    std::optional<RegistryValue> get(std::string_view name) override {
        if (name == kProxyEnable)
            return view_.proxy_enable ? std::optional(RegistryValue::dword(*view_.proxy_enable))
                                      : std::nullopt;
        const std::optional<std::string>* text = field(name);
        if (!text || !*text) return std::nullopt;
        return RegistryValue::string(**text);
    }

    Result<void, SysProxyError> set(std::string_view name, const RegistryValue& value) override {
        if (name == kProxyEnable) {
            auto n = decode_dword(value);
            if (!n) return std::unexpected(SysProxyError::io("ProxyEnable must be a DWORD"));
            view_.proxy_enable = n;
        } else if (auto* text = field(name)) {
            auto decoded = decode_text(value);
            if (!decoded)
                return std::unexpected(SysProxyError::io(std::string(name) + " must be text"));
            *text = decoded;
        } else {
            return std::unexpected(SysProxyError::io("unknown proxy value " + std::string(name)));
        }
        return write(name);
    }

    Result<void, SysProxyError> remove(std::string_view name) override {
        if (name == kProxyEnable)
            view_.proxy_enable.reset();
        else if (auto* text = field(name))
            text->reset();
        else
            return {};
        return write(name);
    }

private:
    std::optional<std::string>* field(std::string_view name) {
        if (name == kProxyServer) return &view_.proxy_server;
        if (name == kProxyOverride) return &view_.proxy_override;
        if (name == kAutoConfigUrl) return &view_.auto_config_url;
        return nullptr;
    }

    Result<void, SysProxyError> write_mode() {
        const char* mode = view_.proxy_enable == 1u                                   ? "manual"
                           : view_.auto_config_url && !view_.auto_config_url->empty() ? "auto"
                                                                                      : "none";
        return set_string(session_.root(), "mode", mode);
    }

    Result<void, SysProxyError> write_hosts() {
        std::array<HostPort, 3> hosts;
        if (view_.proxy_server) hosts = parse_proxy_server(*view_.proxy_server);
        for (int i = 0; i < 3; ++i) {
            if (auto r = set_string(session_.protocol(i), "host", hosts[i].host); !r) return r;
            if (auto r = set_int(session_.protocol(i), "port", hosts[i].port); !r) return r;
        }
        return {};
    }

    Result<void, SysProxyError> write_ignore_hosts() {
        if (!view_.proxy_override) return reset(session_.root(), "ignore-hosts");
        std::vector<std::string> entries;
        std::string_view rest = *view_.proxy_override;
        for (;;) {
            auto semi = rest.find(';');
            if (auto entry = utf8_trim(rest.substr(0, semi)); !entry.empty())
                entries.emplace_back(entry);
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
        std::vector<const char*> strv;
        for (const auto& e : entries)
            strv.push_back(e.c_str());
        strv.push_back(nullptr);
        if (!g_settings_set_strv(session_.root(), "ignore-hosts", strv.data()))
            return std::unexpected(not_writable("ignore-hosts"));
        return {};
    }

    Result<void, SysProxyError> write_auto_config() {
        auto r = view_.auto_config_url
                     ? set_string(session_.root(), "autoconfig-url", *view_.auto_config_url)
                     : reset(session_.root(), "autoconfig-url");
        if (!r) return r;
        return write_mode();
    }

    Result<void, SysProxyError> write(std::string_view name) {
        Result<void, SysProxyError> r;
        if (name == kProxyEnable)
            r = write_mode();
        else if (name == kProxyServer)
            r = write_hosts();
        else if (name == kProxyOverride)
            r = write_ignore_hosts();
        else
            r = write_auto_config();
        // A guardian or recover-mode process exits right after; the change must reach the disk.
        g_settings_sync();
        return r;
    }

    Session session_;
    WinInetValues view_;
};

GSettingsSchema* lookup_schema(const std::string& id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    return source ? g_settings_schema_source_lookup(source, id.c_str(), TRUE) : nullptr;
}

// The saved text of a managed key ("mode", "http.port") as a value of the installed schema;
// null when it does not parse or is out of the key's range.
VariantPtr parse_native_value(std::string_view name, const std::string& text) {
    auto dot = name.find('.');
    std::string id = dot == std::string_view::npos ? kSchema : protocol_schema(name.substr(0, dot));
    std::string key(dot == std::string_view::npos ? name : name.substr(dot + 1));
    GSettingsSchema* schema = lookup_schema(id);
    if (!schema) return nullptr;
    VariantPtr value;
    if (g_settings_schema_has_key(schema, key.c_str())) {
        GSettingsSchemaKey* schema_key = g_settings_schema_get_key(schema, key.c_str());
        value.reset(g_variant_parse(g_settings_schema_key_get_value_type(schema_key), text.c_str(),
                                    nullptr, nullptr, nullptr));
        if (value && !g_settings_schema_key_range_check(schema_key, value.get())) value.reset();
        g_settings_schema_key_unref(schema_key);
    }
    g_settings_schema_unref(schema);
    return value;
}

// The saved text of `name`: none when the snapshot lacks it, a null text for "the default".
const std::optional<std::string>* find_native(const NativeSnapshot& snapshot,
                                              std::string_view name) {
    for (const auto& [saved, text] : snapshot.keys)
        if (saved == name) return &text;
    return nullptr;
}

bool session_bus_reachable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime &&
           std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

} // namespace

Result<std::shared_ptr<GSettingsStore>, std::string> GSettingsStore::open_default() {
    // GLib ends the process on a missing schema, a schema without a fixed path or a missing
    // key: look everything up first, with the types we read and write.
    using Key = std::pair<const char*, const char*>; // name, GVariant type
    const std::pair<std::string, std::vector<Key>> needed[] = {
        {kSchema, {{"mode", "s"}, {"ignore-hosts", "as"}, {"autoconfig-url", "s"}}},
        {protocol_schema("http"), {{"host", "s"}, {"port", "i"}}},
        {protocol_schema("https"), {{"host", "s"}, {"port", "i"}}},
        {protocol_schema("socks"), {{"host", "s"}, {"port", "i"}}},
    };
    for (const auto& [id, keys] : needed) {
        GSettingsSchema* schema = lookup_schema(id);
        if (!schema) return std::unexpected("GSettings schema " + id + " is not installed");
        bool usable = g_settings_schema_get_path(schema) != nullptr;
        for (auto [name, type] : keys) {
            if (!usable || !g_settings_schema_has_key(schema, name)) {
                usable = false;
                break;
            }
            GSettingsSchemaKey* key = g_settings_schema_get_key(schema, name);
            usable = g_variant_type_equal(g_settings_schema_key_get_value_type(key),
                                          G_VARIANT_TYPE(type));
            g_settings_schema_key_unref(key);
        }
        g_settings_schema_unref(schema);
        if (!usable)
            return std::unexpected("GSettings schema " + id + " does not have the proxy keys");
    }

    GSettingsBackend* backend = g_settings_backend_get_default();
    std::string backend_name = G_OBJECT_TYPE_NAME(backend);
    g_object_unref(backend);
    // Both accept every write and keep nothing: a change would silently vanish.
    if (backend_name == "GMemorySettingsBackend" || backend_name == "GNullSettingsBackend")
        return std::unexpected("GLib's settings back end (" + backend_name +
                               ") does not keep changes");
    if (backend_name == "DConfSettingsBackend" && !session_bus_reachable())
        return std::unexpected("dconf cannot save settings without a session bus");
    return std::shared_ptr<GSettingsStore>(new GSettingsStore());
}

Result<std::unique_ptr<InternetSettingsKey>, SysProxyError> GSettingsStore::open() {
    return std::make_unique<GnomeProxyKey>(mutex_);
}

Result<std::optional<NativeSnapshot>, SysProxyError> GSettingsStore::read_native() {
    Session session(mutex_);
    NativeSnapshot snapshot{kNativeKind, {}};
    for (const char* name : kNativeKeys) {
        auto [settings, key] = session.resolve(name);
        VariantPtr value(g_settings_get_user_value(settings, key.c_str()));
        if (!value)
            snapshot.keys.emplace_back(name, std::nullopt);
        else
            snapshot.keys.emplace_back(name, take_string(g_variant_print(value.get(), FALSE)));
    }
    return std::optional<NativeSnapshot>(std::move(snapshot));
}

// Only a snapshot that says every managed key, each fit for the installed schema, is put back
// as it is; any other is left to the four values, which always say the whole setting.
bool GSettingsStore::accepts_native(const NativeSnapshot& snapshot) const {
    if (snapshot.kind != kNativeKind) return false;
    for (const char* name : kNativeKeys) {
        const std::optional<std::string>* text = find_native(snapshot, name);
        if (!text || (*text && !parse_native_value(name, **text))) return false;
    }
    return true;
}

Result<void, SysProxyError> GSettingsStore::write_native(const NativeSnapshot& snapshot) {
    // Checked before the first write, so a damaged snapshot changes nothing.
    if (!accepts_native(snapshot))
        return std::unexpected(SysProxyError::io("saved proxy settings are incomplete or invalid"));
    Session session(mutex_);
    Result<void, SysProxyError> result;
    // Only the managed keys: never one the file merely names.
    for (const char* name : kNativeKeys) {
        const std::optional<std::string>& text = *find_native(snapshot, name);
        auto [settings, key] = session.resolve(name);
        if (!g_settings_is_writable(settings, key.c_str())) {
            result = std::unexpected(not_writable(key));
            break;
        }
        if (text)
            g_settings_set_value(settings, key.c_str(), parse_native_value(name, *text).get());
        else
            g_settings_reset(settings, key.c_str());
    }
    g_settings_sync();
    return result;
}

} // namespace qm
