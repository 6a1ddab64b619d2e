#include "sysproxy/gsettings_store.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "sysproxy/switch_steps.hpp"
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

// GLib's settings objects, and the back end behind them, belong to the main context that was
// the thread's default when they were made: change signals and the keyfile back end's reloads
// (on a file-monitor signal) run there, unlocked. So every read and write of this store runs on
// one thread of its own, with its own loop, one job at a time; it also makes the back end, so
// that no other thread's loop reloads it under a write.
class SettingsThread {
public:
    // Never destroyed: GLib keeps the back end, and its monitors on this loop, for the process.
    static SettingsThread& instance() {
        static SettingsThread* thread = new SettingsThread();
        return *thread;
    }

    // Runs `job` there and waits for it; inline when already there.
    template <class F> std::invoke_result_t<F&> run(F job) {
        using R = std::invoke_result_t<F&>;
        if (std::this_thread::get_id() == id_) return job();
        std::packaged_task<R()> task(std::move(job));
        auto done = task.get_future();
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::packaged_task<R()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            &task, nullptr);
        return done.get();
    }

private:
    SettingsThread()
        : context_(g_main_context_new()) {
        std::promise<std::thread::id> started;
        auto id = started.get_future();
        std::thread([this, &started] {
            g_main_context_push_thread_default(context_);
            GMainLoop* loop = g_main_loop_new(context_, FALSE);
            started.set_value(std::this_thread::get_id());
            g_main_loop_run(loop);
        }).detach();
        id_ = id.get();
    }

    GMainContext* context_;
    std::thread::id id_;
};

template <class F> std::invoke_result_t<F&> on_settings_thread(F job) {
    return SettingsThread::instance().run(std::move(job));
}

} // namespace

void run_on_settings_thread(const std::function<void()>& job) {
    on_settings_thread([&] { job(); });
}

namespace {

// The proxy schema and its three protocol children, made once on the settings thread (only
// after open_default's checks: a missing schema aborts) and kept. They stay in delayed mode,
// so that a change is written as one batch by apply().
class ProxySettings {
public:
    static ProxySettings& get() {
        static ProxySettings* settings = new ProxySettings();
        return *settings;
    }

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

    // The inverse of resolve: the name under which a native snapshot keeps the key.
    std::string name_of(GSettings* settings, const std::string& key) const {
        for (int i = 0; i < 3; ++i)
            if (settings == children_[i]) return std::string(kProtocols[i]) + "." + key;
        return key;
    }

    // The children before the root: its mode never points at hosts not written yet.
    std::array<GSettings*, 4> in_apply_order() const {
        return {children_[0], children_[1], children_[2], root_};
    }

private:
    ProxySettings() {
        // Each by its own id, checked by open_default: the parent's child list is not relied on.
        root_ = g_settings_new(kSchema);
        for (int i = 0; i < 3; ++i)
            children_[i] = g_settings_new(protocol_schema(kProtocols[i]).c_str());
        for (GSettings* s : in_apply_order())
            g_settings_delay(s);
    }

    GSettings* root_ = nullptr;
    GSettings* children_[3] = {};
};

SysProxyError not_writable(const std::string& key) {
    return SysProxyError::io("proxy setting " + key + " is not writable");
}

// One key's new value; a null value resets the key to its default.
struct Change {
    GSettings* settings;
    std::string key;
    VariantPtr value;
};

VariantPtr owned(GVariant* floating) {
    return VariantPtr(g_variant_ref_sink(floating));
}

// Writes every change as one batch and reads each key back: a setting that is not what was
// written is a failure, never reported as done. Checked for writability first, so that a key
// we may not write changes nothing.
Result<void, SysProxyError> apply_changes(const std::vector<Change>& changes) {
    for (const auto& c : changes)
        if (!g_settings_is_writable(c.settings, c.key.c_str()))
            return std::unexpected(not_writable(c.key));
    for (const auto& c : changes) {
        if (c.value)
            g_settings_set_value(c.settings, c.key.c_str(), c.value.get());
        else
            g_settings_reset(c.settings, c.key.c_str());
    }
    bool first = true;
    for (GSettings* s : ProxySettings::get().in_apply_order()) {
        g_settings_apply(s);
        if (std::exchange(first, false)) reached_switch_step(switch_step::kFirstWrite);
    }
    // A guardian or recover-mode process exits right after; the change must reach the disk.
    g_settings_sync();
    for (const auto& c : changes) {
        VariantPtr now(c.value ? g_settings_get_value(c.settings, c.key.c_str())
                               : g_settings_get_user_value(c.settings, c.key.c_str()));
        const bool kept = c.value ? now && g_variant_equal(now.get(), c.value.get()) : !now;
        if (!kept)
            return std::unexpected(
                SysProxyError::io("proxy setting " + c.key + " did not keep the value written"));
    }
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

// On the settings thread.
WinInetValues read_view() {
    const ProxySettings& s = ProxySettings::get();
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

// The GNOME keys that the four values decide, all of them: one change, never a mode without
// its hosts. On the settings thread.
std::vector<Change> changes_for(const WinInetValues& v) {
    const ProxySettings& s = ProxySettings::get();
    std::vector<Change> changes;
    const char* mode = v.proxy_enable == 1u                               ? "manual"
                       : v.auto_config_url && !v.auto_config_url->empty() ? "auto"
                                                                          : "none";
    changes.push_back({s.root(), "mode", owned(g_variant_new_string(mode))});

    std::array<HostPort, 3> hosts;
    if (v.proxy_server) hosts = parse_proxy_server(*v.proxy_server);
    for (int i = 0; i < 3; ++i) {
        changes.push_back(
            {s.protocol(i), "host", owned(g_variant_new_string(hosts[i].host.c_str()))});
        changes.push_back({s.protocol(i), "port", owned(g_variant_new_int32(hosts[i].port))});
    }

    if (!v.proxy_override) {
        changes.push_back({s.root(), "ignore-hosts", nullptr});
    } else {
        std::vector<std::string> entries;
        std::string_view rest = *v.proxy_override;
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
        changes.push_back({s.root(), "ignore-hosts", owned(g_variant_new_strv(strv.data(), -1))});
    }

    if (v.auto_config_url)
        changes.push_back(
            {s.root(), "autoconfig-url", owned(g_variant_new_string(v.auto_config_url->c_str()))});
    else
        changes.push_back({s.root(), "autoconfig-url", nullptr});
    return changes;
}

Result<void, SysProxyError> write_view(const WinInetValues& values) {
    return on_settings_thread([&] { return apply_changes(changes_for(values)); });
}

// The four values as they stood when opened; each change writes them all again, as one batch.
class GnomeProxyKey final : public InternetSettingsKey {
public:
    GnomeProxyKey()
        : view_(on_settings_thread(read_view)) {}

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
        return write_view(view_);
    }

    Result<void, SysProxyError> remove(std::string_view name) override {
        if (name == kProxyEnable)
            view_.proxy_enable.reset();
        else if (auto* text = field(name))
            text->reset();
        else
            return {};
        return write_view(view_);
    }

private:
    std::optional<std::string>* field(std::string_view name) {
        if (name == kProxyServer) return &view_.proxy_server;
        if (name == kProxyOverride) return &view_.proxy_override;
        if (name == kAutoConfigUrl) return &view_.auto_config_url;
        return nullptr;
    }

    WinInetValues view_;
};

GSettingsSchema* lookup_schema(const std::string& id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    return source ? g_settings_schema_source_lookup(source, id.c_str(), TRUE) : nullptr;
}

// What `use` makes of the installed schema's key behind a managed key's name ("mode",
// "http.port"); `otherwise` when that schema or key is not installed.
template <class T, class Use> T with_schema_key(std::string_view name, T otherwise, Use use) {
    auto dot = name.find('.');
    std::string id = dot == std::string_view::npos ? kSchema : protocol_schema(name.substr(0, dot));
    std::string key(dot == std::string_view::npos ? name : name.substr(dot + 1));
    GSettingsSchema* schema = lookup_schema(id);
    if (!schema) return otherwise;
    if (g_settings_schema_has_key(schema, key.c_str())) {
        GSettingsSchemaKey* schema_key = g_settings_schema_get_key(schema, key.c_str());
        otherwise = use(schema_key);
        g_settings_schema_key_unref(schema_key);
    }
    g_settings_schema_unref(schema);
    return otherwise;
}

// The saved text of a managed key as a value of the installed schema; null when it does not
// parse or is out of the key's range.
VariantPtr parse_native_value(std::string_view name, const std::string& text) {
    return with_schema_key(name, VariantPtr(), [&](GSettingsSchemaKey* schema_key) {
        VariantPtr value(g_variant_parse(g_settings_schema_key_get_value_type(schema_key),
                                         text.c_str(), nullptr, nullptr, nullptr));
        if (value && !g_settings_schema_key_range_check(schema_key, value.get())) value.reset();
        return value;
    });
}

// The value a saved text of `name` sets, the schema's default for none; as printed, so that two
// spellings of one value compare equal. A text that does not fit is kept as it is, marked, so
// that it equals only itself.
std::string effective_native_text(std::string_view name, const std::optional<std::string>& text) {
    if (text) {
        VariantPtr value = parse_native_value(name, *text);
        return value ? take_string(g_variant_print(value.get(), FALSE)) : "\x01" + *text;
    }
    return with_schema_key(name, std::string("\x01"), [](GSettingsSchemaKey* schema_key) {
        VariantPtr value(g_settings_schema_key_get_default_value(schema_key));
        return take_string(g_variant_print(value.get(), FALSE));
    });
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

// Whether the schema and the back end can be driven; on the settings thread.
Result<void, std::string> check_usable();

} // namespace

Result<std::shared_ptr<GSettingsStore>, std::string> GSettingsStore::open_default() {
    // The back end is made by the first look at it: on the settings thread, whose loop then
    // serves its monitors.
    auto usable = on_settings_thread(check_usable);
    if (!usable) return std::unexpected(usable.error());
    return std::shared_ptr<GSettingsStore>(new GSettingsStore());
}

Result<std::unique_ptr<InternetSettingsKey>, SysProxyError> GSettingsStore::open() {
    return std::make_unique<GnomeProxyKey>();
}

Result<WinInetValues, SysProxyError> GSettingsStore::read_values() {
    return on_settings_thread(read_view);
}

Result<void, SysProxyError> GSettingsStore::write_values(const WinInetValues& values) {
    return write_view(values);
}

namespace {

Result<void, std::string> check_usable() {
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
    return {};
}

} // namespace

Result<std::optional<NativeSnapshot>, SysProxyError> GSettingsStore::read_native() {
    return on_settings_thread([] {
        const ProxySettings& s = ProxySettings::get();
        NativeSnapshot snapshot{kNativeKind, {}};
        for (const char* name : kNativeKeys) {
            auto [settings, key] = s.resolve(name);
            VariantPtr value(g_settings_get_user_value(settings, key.c_str()));
            if (!value)
                snapshot.keys.emplace_back(name, std::nullopt);
            else
                snapshot.keys.emplace_back(name, take_string(g_variant_print(value.get(), FALSE)));
        }
        return Result<std::optional<NativeSnapshot>, SysProxyError>(std::move(snapshot));
    });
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
    return on_settings_thread([&] {
        const ProxySettings& s = ProxySettings::get();
        std::vector<Change> changes;
        // Only the managed keys: never one the file merely names.
        for (const char* name : kNativeKeys) {
            const std::optional<std::string>& text = *find_native(snapshot, name);
            auto [settings, key] = s.resolve(name);
            changes.push_back(
                {settings, std::move(key), text ? parse_native_value(name, *text) : nullptr});
        }
        return apply_changes(changes);
    });
}

Result<std::optional<NativeSnapshot>, SysProxyError>
GSettingsStore::native_for(const WinInetValues& values) {
    return on_settings_thread([&] {
        const ProxySettings& s = ProxySettings::get();
        NativeSnapshot written{kNativeKind, {}};
        for (const Change& c : changes_for(values))
            written.keys.emplace_back(
                s.name_of(c.settings, c.key),
                c.value ? std::optional(take_string(g_variant_print(c.value.get(), FALSE)))
                        : std::nullopt);
        return Result<std::optional<NativeSnapshot>, SysProxyError>(std::move(written));
    });
}

bool GSettingsStore::same_native_value(std::string_view name, const std::optional<std::string>& a,
                                       const std::optional<std::string>& b) const {
    return a == b || effective_native_text(name, a) == effective_native_text(name, b);
}

} // namespace qm
