#pragma once
// Starting the program again in place of this process, after the exit path has run.
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qm::shell {

// The running program's file, read once at start: an update may replace the file later, and the
// restart must start the new one.
std::filesystem::path current_executable();

// Replaces this process with `program` and `args` (args[0] included). Returns only on failure.
Result<void, Failure> replace_process(const std::filesystem::path& program,
                                      const std::vector<std::string>& args);

// After a restart the web view's helper processes of the previous image are still our children;
// they end by themselves, but only a parent that waits for them lets them go. Call once at start,
// before anything is spawned; the main loop then reaps them. The guardian, also still our child,
// is taken back as this image's own.
void adopt_leftover_children();

} // namespace qm::shell
