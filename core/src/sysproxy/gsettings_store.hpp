#pragma once
// GNOME's proxy settings (GSettings schema org.gnome.system.proxy and its http, https and socks
// children) presented as the four WinINet values:
//   ProxyEnable   <-> mode 'manual' (1) or not (0)
//   ProxyServer   <-> the http, https and socks host and port ("h:p" when http and https agree
//                     and socks is unset, else "http=h:p;https=h:p;socks=h:p")
//   ProxyOverride <-> ignore-hosts, joined by ";"
//   AutoConfigURL <-> autoconfig-url while mode is 'auto'
// The exact GNOME keys are also saved as a native snapshot and restored from it. The
// authentication keys are never read or written: a proxy password must not reach a file.
// Thread-safe: every call runs on the store's own settings thread and waits for it there; a
// change is written as one batch, flushed (g_settings_sync) and read back before it returns.
#include <functional>
#include <memory>
#include <string>

#include "sysproxy/internet_settings_store.hpp"

namespace qm {

// Runs `job` on the thread that owns GLib's settings back end, and waits for it. Every GSettings
// object of the process is made and used there: the keyfile back end reloads its file, unlocked,
// on the context that made it, so a settings object used from any other thread races that reload.
void run_on_settings_thread(const std::function<void()>& job);

class GSettingsStore final : public InternetSettingsStore {
public:
    // The store when GNOME's proxy schema is installed and GLib's settings back end keeps what
    // is written (not the in-memory one, not dconf without a session bus); otherwise the reason
    // it cannot be used.
    static Result<std::shared_ptr<GSettingsStore>, std::string> open_default();

    bool supported() const override { return true; }
    Result<std::unique_ptr<InternetSettingsKey>, SysProxyError> open() override;
    void notify_changed() override {} // GSettings tells its readers itself
    Result<WinInetValues, SysProxyError> read_values() override;
    Result<void, SysProxyError> write_values(const WinInetValues& values) override;

    Result<std::optional<NativeSnapshot>, SysProxyError> read_native() override;
    bool accepts_native(const NativeSnapshot& snapshot) const override;
    Result<void, SysProxyError> write_native(const NativeSnapshot& snapshot) override;
    Result<std::optional<NativeSnapshot>, SysProxyError>
    native_for(const WinInetValues& values) override;
    bool same_native_value(std::string_view name, const std::optional<std::string>& a,
                           const std::optional<std::string>& b) const override;

    // The kind written into native snapshots.
    static constexpr const char* kNativeKind = "gsettings:org.gnome.system.proxy";

private:
    GSettingsStore() = default; // only after open_default's checks: a missing schema aborts
};

} // namespace qm
