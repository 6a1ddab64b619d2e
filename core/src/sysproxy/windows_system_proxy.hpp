#pragma once
// The system proxy with its crash-safe recovery file: the WinINet rules run over whichever
// settings store this machine has (GNOME's proxy settings on Linux).
#include <filesystem>
#include <memory>
#include <mutex>

#include "sysproxy/internet_settings_store.hpp"
#include "sysproxy/recovery_file.hpp"
#include "sysproxy/system_proxy_control.hpp"

namespace qm {

class WindowsSystemProxy final : public SystemProxyControl {
public:
    // For `recovery.json` in `data_dir`, over the settings store of this machine. No I/O.
    static std::shared_ptr<WindowsSystemProxy> create(const std::filesystem::path& data_dir);

    WindowsSystemProxy(const std::filesystem::path& data_dir,
                       std::shared_ptr<InternetSettingsStore> store);

    Result<void, SysProxyError> apply(const ProxyConfig& config) override;
    Result<RestoreOutcome, SysProxyError> restore() override;
    Result<RestoreOutcome, SysProxyError> restore_and_clear() override;
    bool has_recovery() const override;
    bool supported() const override { return store_->supported(); }

    const std::filesystem::path& recovery_path() const { return recovery_path_; }
    // Where a recovery file that cannot be read is kept.
    std::filesystem::path bad_path() const { return recovery_path_.string() + ".bad"; }
    // Held around apply and restore, so that other processes of ours wait for them.
    const std::filesystem::path& lock_path() const { return lock_path_; }

private:
    Result<RestoreOutcome, SysProxyError> restore_locked();
    Result<void, SysProxyError> set_aside_unreadable();
    Result<void, SysProxyError> put_back(const RecoveryFile& file);
    // Whether the setting now still carries the switch `file` records: it points at one of our
    // ports, or nothing in it is a choice of the user's since then.
    Result<bool, SysProxyError> carries_switch_now(const RecoveryFile& file);
    // Whether the setting now is the one `file` saved (false when it cannot be read).
    bool is_as_saved(const RecoveryFile& file);
    Result<void, SysProxyError> remove_recovery_file();

    std::filesystem::path data_dir_;
    std::filesystem::path recovery_path_;
    std::filesystem::path lock_path_;
    std::shared_ptr<InternetSettingsStore> store_;
    std::mutex mutex_; // apply, restore and restore_and_clear within this process
};

} // namespace qm
