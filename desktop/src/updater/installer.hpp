#pragma once
// Replacing our own executable with a verified release.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace qm::updater {

// `bytes` become `executable`: written to a fresh file beside it, flushed to disk, made 0755
// and renamed over it, then the folder is flushed. The running process keeps its old image;
// the next start runs the new one. On failure the old file stays and the new one is removed.
Result<void, Failure> replace_executable(const std::filesystem::path& executable,
                                         std::string_view bytes);

} // namespace qm::updater
