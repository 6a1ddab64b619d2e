#pragma once
// The restore-at-next-logon entry: a one-shot XDG autostart entry that starts the program with
// `--qm-recover`, which puts the saved proxy setting back and deletes the entry.
#include <filesystem>
#include <optional>
#include <string>

#include "sysproxy/sys_proxy_error.hpp"
#include "util/result.hpp"

namespace qm {

class RecoveryRunOnce {
public:
    // The entry of this user: $XDG_CONFIG_HOME/autostart/.
    static RecoveryRunOnce for_user();
    explicit RecoveryRunOnce(std::filesystem::path autostart_dir);

    // Writes (or replaces) the entry for `executable`, atomically.
    Result<void, SysProxyError> write(const std::filesystem::path& executable) const;
    // Deletes the entry; a missing entry or folder, and any failure, are ignored.
    void clear() const noexcept;
    bool exists() const;

    const std::filesystem::path& entry_path() const { return entry_path_; }

private:
    std::filesystem::path autostart_dir_;
    std::filesystem::path entry_path_;
};

// The Exec line that runs `executable` with `--qm-recover`, quoted and escaped as desktop
// entries require.
std::string recover_exec_line(const std::filesystem::path& executable);

// The path of the running program; none when it cannot be found (callers then skip the entry).
// After an update replaced the file, this is the path of the new one.
std::optional<std::filesystem::path> running_executable();

// Deletes this user's entry. Never fails.
void clear_recovery_run_once() noexcept;

} // namespace qm
