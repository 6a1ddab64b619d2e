#pragma once
// The export of the log files into one text file the user can send to support.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qm::commands {

struct LogExportInput {
    std::filesystem::path log_dir;
    std::string version;
    // Downloads, else Desktop, else the temporary folder: the first one given is used.
    std::vector<std::filesystem::path> target_choices;
    UtcTime now; // shown in local time
};

// The header and every "*.log" file of the folder in name order, invalid UTF-8 replaced, then
// redacted (secrets, then the last two groups of IPv4 addresses). Reading the folder or a file
// fails with the system's error text.
Result<std::string, std::string> build_log_export(const LogExportInput& input);

// Writes `text` to "quillmark-logs-<local time>.txt" in the target folder (created when
// missing), atomically and never over an existing file: a taken name gets "-2", "-3" ... before
// ".txt". The file is private to the user (0600). The path written, or the system's error text.
Result<std::filesystem::path, std::string> write_log_export(const LogExportInput& input,
                                                            std::string_view text);

// "2024-01-31T23:59:59+07:00" and "20240131-235959" in the machine's time zone.
std::string local_rfc3339(UtcTime time);
std::string local_file_stamp(UtcTime time);

} // namespace qm::commands
