#pragma once
// The guardian: a detached copy of the program that waits for this process to end and then gives
// the system proxy back from the recovery file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qm {

// `exe --qm-guardian <pid> <data_dir>`
std::vector<std::string> guardian_arguments(const std::filesystem::path& exe, std::uint32_t pid,
                                            const std::filesystem::path& data_dir);

// Starts the guardian in a session of its own, standard streams on /dev/null and no other
// descriptor of ours (no key port may outlive us). The child is reaped when it ends, so it never
// lingers as a zombie. Returns its pid.
Result<std::int64_t, Failure> spawn_guardian(const std::filesystem::path& exe, std::uint32_t pid,
                                             const std::filesystem::path& data_dir);

} // namespace qm
