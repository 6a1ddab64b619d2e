#pragma once
// The safeguards armed while the system proxy points at a key: the one-shot logon entry that
// restores the user's setting, and the guardian process that restores it when we end. Behind an
// interface so that tests can count and fail them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "sysproxy/sys_proxy_error.hpp"
#include "util/result.hpp"

namespace qm {

class RecoveryArming {
public:
    virtual ~RecoveryArming() = default;
    // The running program; none when it cannot be found (then nothing is armed).
    virtual std::optional<std::filesystem::path> executable() = 0;
    virtual Result<void, SysProxyError> write_run_once(const std::filesystem::path& exe) = 0;
    virtual void clear_run_once() = 0;
    // Whether a guardian started by this process is still there (watching, or about to).
    virtual bool guardian_running() = 0;
    // Starts `exe --qm-guardian <our pid> <data_dir>` detached; the child's pid.
    virtual Result<std::int64_t, Failure> spawn_guardian(const std::filesystem::path& exe,
                                                         const std::filesystem::path& data_dir) = 0;
};

// This user's logon entry and a real guardian process.
std::shared_ptr<RecoveryArming> system_recovery_arming();

} // namespace qm
