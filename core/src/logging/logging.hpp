#pragma once
// The program's log: every module logs through the logger named after it ("api", "sysproxy",
// "shell", ...), and once `init_logging` ran, the records that pass QUILLMARK_LOG land,
// redacted, in the day's file of the log folder. Any thread may log; none waits for the disk.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <spdlog/logger.h>
#include <string>
#include <string_view>

#include "logging/log_filter.hpp"

namespace qm {

// The loggers of one sink, each levelled by the filter when it is made, so that a record the
// filter refuses costs one comparison.
class LoggerSet {
public:
    explicit LoggerSet(std::shared_ptr<spdlog::sinks::sink> sink, LogFilter filter = {});

    // The logger of `target`, made on first use. The reference stays valid for the set's life.
    spdlog::logger& get(std::string_view target);
    std::shared_ptr<spdlog::logger> shared(std::string_view target);
    // Changes the filter and re-levels every logger made so far.
    void set_filter(LogFilter filter);

private:
    std::shared_ptr<spdlog::sinks::sink> sink_;
    std::mutex mutex_;
    LogFilter filter_;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
};

// The process's logger of `target`. Until `init_logging` every logger is off.
spdlog::logger& logger(std::string_view target);

// Creates the folder (0700) and the writer thread, reads QUILLMARK_LOG, and sends every logger,
// spdlog's default one included, to the day's file. Once per process; later calls do nothing.
// A folder or file that cannot be made leaves the run without a log; a writer thread that
// cannot be made ends the process.
void init_logging(const std::filesystem::path& log_folder);

// Waits, at most `limit`, until every record logged so far is in the file. For the last steps
// before the process ends or replaces itself.
bool drain_logs(std::chrono::milliseconds limit = std::chrono::seconds(2));

} // namespace qm
