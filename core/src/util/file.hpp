#pragma once
// Files the program owns are written atomically: `name.tmp`, flushed to disk, renamed over `name`.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/result.hpp"

namespace qm {

Result<void, Failure> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                        mode_t mode = 0600);

// The whole file; an error when it is missing or unreadable.
Result<std::string, Failure> read_file(const std::filesystem::path& path);

// Creates the folder and its parents; the folder itself gets `mode` (0700: private to the user).
Result<void, Failure> create_private_dir(const std::filesystem::path& path, mode_t mode = 0700);

} // namespace qm
