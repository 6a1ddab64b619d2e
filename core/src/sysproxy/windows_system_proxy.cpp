#include "sysproxy/windows_system_proxy.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "logging/logging.hpp"
#include "sysproxy/process_lock.hpp"
#include "sysproxy/switch_steps.hpp"
#include "sysproxy/system_settings_store.hpp"
#include "sysproxy/wininet.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace qm {
namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("sysproxy");
    return logger;
}

// The cross-process lock. Without a data folder there is no recovery file to race over, so
// restoring goes on unlocked rather than creating the folder.
Result<std::optional<ProcessLock>, SysProxyError>
lock_if_folder_exists(const std::filesystem::path& folder, const std::filesystem::path& lock_path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return std::optional<ProcessLock>{};
    auto lock = ProcessLock::acquire(lock_path);
    if (!lock) return std::unexpected(lock.error());
    return std::optional<ProcessLock>(std::move(*lock));
}

} // namespace

std::shared_ptr<WindowsSystemProxy>
WindowsSystemProxy::create(const std::filesystem::path& data_dir) {
    return std::make_shared<WindowsSystemProxy>(data_dir, system_settings_store());
}

WindowsSystemProxy::WindowsSystemProxy(const std::filesystem::path& data_dir,
                                       std::shared_ptr<InternetSettingsStore> store)
    : data_dir_(data_dir)
    , recovery_path_(data_dir / "recovery.json")
    , lock_path_(data_dir / "recovery.lock")
    , store_(std::move(store)) {}

Result<void, SysProxyError> WindowsSystemProxy::apply(const ProxyConfig& config) {
    std::lock_guard guard(mutex_);
    // Nothing to drive: say so before any file is written.
    if (!store_->supported()) return std::unexpected(SysProxyError::unsupported());

    if (auto made = create_private_dir(data_dir_); !made)
        return std::unexpected(SysProxyError::io(made.error().message));
    auto lock = ProcessLock::acquire(lock_path_);
    if (!lock) return std::unexpected(lock.error());

    // The values from before the first apply survive any number of later ones.
    WinInetValues snapshot;
    std::optional<NativeSnapshot> native;
    std::vector<ProxyConfig> earlier;
    auto existing = read_recovery_file(recovery_path_);
    if (existing && *existing) {
        snapshot = (*existing)->snapshot;
        native = (*existing)->native;
        // Every port of this switch is kept until it ends: failed moves can leave the setting at
        // any of them.
        auto keep = [&](const ProxyConfig& applied) {
            if (applied != config && std::ranges::find(earlier, applied) == earlier.end())
                earlier.push_back(applied);
        };
        for (const ProxyConfig& applied : (*existing)->earlier_applied)
            keep(applied);
        keep((*existing)->applied);
    } else {
        auto current = read_wininet_values(*store_);
        if (!current) return std::unexpected(current.error());
        snapshot = *current;
        auto current_native = store_->read_native();
        if (!current_native) return std::unexpected(current_native.error());
        native = *current_native;
    }

    RecoveryFile file;
    file.snapshot = snapshot;
    file.applied = config;
    file.owner_pid = static_cast<std::uint32_t>(::getpid());
    file.created_at = SystemClock::instance().now().to_rfc3339();
    file.native = native;
    file.earlier_applied = std::move(earlier);
    // Flushed to disk and renamed into place before the settings are touched.
    if (auto written = write_file_atomic(recovery_path_, recovery_file_text(file), 0600); !written)
        return std::unexpected(SysProxyError::io(written.error().message));
    reached_switch_step(switch_step::kRecoveryFile);

    auto applied = write_wininet_values(*store_, values_for(config));
    if (!applied) {
        // Only a setting that is back as it was (put back, or never changed because the first
        // write failed) makes the recovery file disposable; otherwise it is the last record of
        // the user's own setting.
        if (put_back(file) || is_as_saved(file)) (void)remove_recovery_file();
        return std::unexpected(applied.error());
    }
    reached_switch_step(switch_step::kSettingWritten);
    return {};
}

Result<void, SysProxyError> WindowsSystemProxy::put_back(const RecoveryFile& file) {
    if (file.native && store_->accepts_native(*file.native))
        return store_->write_native(*file.native);
    return write_wininet_values(*store_, file.snapshot);
}

bool WindowsSystemProxy::is_as_saved(const RecoveryFile& file) {
    if (file.native && store_->accepts_native(*file.native)) {
        auto now = store_->read_native();
        return now && *now && **now == *file.native;
    }
    auto now = read_wininet_values(*store_);
    return now && *now == file.snapshot;
}

Result<void, SysProxyError> WindowsSystemProxy::remove_recovery_file() {
    std::error_code ec;
    std::filesystem::remove(recovery_path_, ec);
    if (ec)
        return std::unexpected(SysProxyError::io(recovery_path_.string() + ": " + ec.message()));
    return {};
}

Result<void, SysProxyError> WindowsSystemProxy::set_aside_unreadable() {
    std::error_code ec;
    // Anything but a file (a folder in its place) is not ours to move; removing it fails when
    // it holds something, and the restore with it.
    if (!std::filesystem::is_regular_file(recovery_path_, ec)) return remove_recovery_file();
    std::filesystem::rename(recovery_path_, bad_path(), ec);
    if (ec)
        return std::unexpected(SysProxyError::io(recovery_path_.string() + ": " + ec.message()));
    return {};
}

Result<RestoreOutcome, SysProxyError> WindowsSystemProxy::restore_locked() {
    auto file = read_recovery_file(recovery_path_);
    if (file && !*file) return RestoreOutcome::NoFile;
    if (!file) {
        // The saved values are lost; at least do not leave the machine pointing at us.
        auto local = points_to_local_proxy(*store_);
        if (!local || *local) {
            if (auto off = disable_wininet_proxy(*store_); !off)
                return std::unexpected(off.error());
        }
        if (auto kept = set_aside_unreadable(); !kept) return std::unexpected(kept.error());
        logs().warn("the saved proxy setting could not be read ({}); kept as {}",
                    file.error().detail, bad_path().filename().string());
        return RestoreOutcome::Unreadable;
    }
    // Whatever the user chose after our switch is theirs: the saved setting only undoes ours.
    auto ours_now = carries_switch_now(**file);
    if (!ours_now) return std::unexpected(ours_now.error());
    if (!*ours_now) {
        if (auto removed = remove_recovery_file(); !removed)
            return std::unexpected(removed.error());
        logs().warn("the proxy setting was changed since it was saved and no longer points at "
                    "{}:{}; it stays as it is",
                    (*file)->applied.host, (*file)->applied.port);
        return RestoreOutcome::UserChanged;
    }
    if (auto put = put_back(**file); !put) return std::unexpected(put.error());
    if (auto removed = remove_recovery_file(); !removed) return std::unexpected(removed.error());
    return RestoreOutcome::PutBack;
}

Result<bool, SysProxyError> WindowsSystemProxy::carries_switch_now(const RecoveryFile& file) {
    auto now = read_wininet_values(*store_);
    if (!now) return std::unexpected(now.error());
    std::vector<ProxyConfig> ours{file.applied};
    ours.insert(ours.end(), file.earlier_applied.begin(), file.earlier_applied.end());
    if (points_at_any(*now, ours)) return true;
    // The store's own keys where the file has them: the four values cannot tell every choice
    // of the user from the saved setting.
    if (!file.native || !store_->accepts_native(*file.native))
        return carries_switch(*now, file.snapshot, ours);
    auto native_now = store_->read_native();
    if (!native_now) return std::unexpected(native_now.error());
    if (!*native_now) return carries_switch(*now, file.snapshot, ours);
    std::vector<NativeSnapshot> written;
    for (const ProxyConfig& config : ours) {
        auto form = store_->native_for(values_for(config));
        if (!form) return std::unexpected(form.error());
        if (*form) written.push_back(std::move(**form));
    }
    return native_carries_switch(**native_now, *file.native, written,
                                 [&](std::string_view name, const std::optional<std::string>& a,
                                     const std::optional<std::string>& b) {
                                     return store_->same_native_value(name, a, b);
                                 });
}

Result<RestoreOutcome, SysProxyError> WindowsSystemProxy::restore() {
    std::lock_guard guard(mutex_);
    auto lock = lock_if_folder_exists(data_dir_, lock_path_);
    if (!lock) return std::unexpected(lock.error());
    return restore_locked();
}

Result<RestoreOutcome, SysProxyError> WindowsSystemProxy::restore_and_clear() {
    std::lock_guard guard(mutex_);
    auto lock = lock_if_folder_exists(data_dir_, lock_path_);
    if (!lock) return std::unexpected(lock.error());
    auto restored = restore_locked();
    auto local = points_to_local_proxy(*store_);
    if (!local || *local) {
        if (auto off = disable_wininet_proxy(*store_); !off) return std::unexpected(off.error());
    }
    return restored;
}

bool WindowsSystemProxy::has_recovery() const {
    std::error_code ec;
    return std::filesystem::exists(recovery_path_, ec);
}

} // namespace qm
