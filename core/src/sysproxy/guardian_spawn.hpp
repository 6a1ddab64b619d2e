#pragma once
// The guardian: a detached copy of the program that waits for this process to end and then gives
// the system proxy back from the recovery file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qm {

// `exe --qm-guardian <pid> <data_dir>`
std::vector<std::string> guardian_arguments(const std::filesystem::path& exe, std::uint32_t pid,
                                            const std::filesystem::path& data_dir);

// Names, in the guardian's environment, the descriptor on which it reports that it watches.
inline constexpr const char* kGuardianReadyVariable = "QM_GUARDIAN_READY_FD";

// Starts the guardian in a session of its own, standard streams on /dev/null and no other
// descriptor of ours (no key port may outlive us) but the one it reports on, and returns once it
// reports that it watches us: a crash from then on is seen. Fails when it ends first or does not
// report within `ready_limit`. The child is reaped when it ends, so it never lingers as a zombie.
// Returns its pid.
Result<std::int64_t, Failure>
spawn_guardian(const std::filesystem::path& exe, std::uint32_t pid,
               const std::filesystem::path& data_dir,
               std::chrono::milliseconds ready_limit = std::chrono::seconds(10));

// Whether a guardian this process started has not ended yet: it watches us, or (late with its
// report) is about to. A guardian the previous image started counts once adopted.
bool guardian_running();

// After a restart in place (exec), for each child the previous image left: whether `child` is a
// guardian watching this process, which keeps watching the same pid. If so it counts as running
// from now on and is reaped when it ends; the caller must leave its reaping to us. `child` must
// be a child of ours not yet reaped, so that its pid cannot have passed to another process.
bool adopt_guardian(std::int64_t child);

// In the guardian, once it watches its client: tells the client so. Does nothing in a process
// not started by spawn_guardian, and after the first call.
void report_guardian_watching();

} // namespace qm
