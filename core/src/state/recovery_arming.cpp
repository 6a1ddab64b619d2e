/*
 * Ties RecoveryArming to the real system: each override forwards to a sysproxy helper, and
 * system_recovery_arming returns a new instance behind the shared interface.
 */
#include "state/recovery_arming.hpp"

#include <unistd.h>

#include "sysproxy/guardian_spawn.hpp"
#include "sysproxy/recovery_run_once.hpp"

namespace qm {
namespace {

class SystemRecoveryArming final : public RecoveryArming {
public:
    std::optional<std::filesystem::path> executable() override { return running_executable(); }
    Result<void, SysProxyError> write_run_once(const std::filesystem::path& exe) override {
        return RecoveryRunOnce::for_user().write(exe);
    }
    void clear_run_once() override { clear_recovery_run_once(); }
    bool guardian_running() override { return qm::guardian_running(); }
    Result<std::int64_t, Failure> spawn_guardian(const std::filesystem::path& exe,
                                                 const std::filesystem::path& data_dir) override {
        // The guardian is passed this process's pid, narrowed to 32 bits, so that it can tell when
        // we end.
        return qm::spawn_guardian(exe, static_cast<std::uint32_t>(::getpid()), data_dir);
    }
};

} // namespace

std::shared_ptr<RecoveryArming> system_recovery_arming() {
    return std::make_shared<SystemRecoveryArming>();
}

} // namespace qm
