#pragma once
// The log files: one per UTC day, "quillmark.YYYY-MM-DD.log", at most seven kept. Used by the
// writer thread alone.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qm {

inline constexpr std::size_t kLogFilesKept = 7;

class DailyLogFile {
public:
    explicit DailyLogFile(std::filesystem::path folder, std::size_t keep = kLogFilesKept);
    ~DailyLogFile();
    DailyLogFile(const DailyLogFile&) = delete;
    DailyLogFile& operator=(const DailyLogFile&) = delete;

    // Opens the file of `day` (appending, created 0600 when missing); a file that is new to the
    // folder triggers the retention. An error when it cannot be opened.
    Result<void, Failure> open_for(UtcTime day);
    // Appends lines that all belong to the UTC day of `time`, switching files first when that
    // day is not the open file's. Write errors lose the lines and are otherwise ignored.
    void append(UtcTime time, std::string_view lines);

    const std::filesystem::path& folder() const { return folder_; }

private:
    void delete_oldest();

    std::filesystem::path folder_;
    std::size_t keep_;
    std::string open_date_;
    int fd_ = -1;
};

// "quillmark.2024-01-31.log".
std::string daily_log_name(std::string_view date);
// Whether `name` has exactly that form (the only names the retention counts and deletes).
bool is_daily_log_name(std::string_view name);

} // namespace qm
