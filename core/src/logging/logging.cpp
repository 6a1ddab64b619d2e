/*
 * Ties the process's loggers to one RedactingWriter sink and, once init runs, to a LogWriter that
 * writes the daily file. LoggerSet makes an spdlog logger per target on first use, levelled from
 * the current LogFilter. Until set_filter runs, the filter has no directives, so every logger is
 * off. init_logging creates the folder, file and writer thread once, attaches the writer to the
 * sink, then installs the QUILLMARK_LOG filter and the default logger.
 */
#include "logging/logging.hpp"

#include <cstdlib>
#include <spdlog/spdlog.h>

#include "logging/daily_log_file.hpp"
#include "logging/redacting_writer.hpp"
#include "util/file.hpp"

namespace qm {

LoggerSet::LoggerSet(std::shared_ptr<spdlog::sinks::sink> sink, LogFilter filter)
    : sink_(std::move(sink))
    , filter_(std::move(filter)) {}

std::shared_ptr<spdlog::logger> LoggerSet::shared(std::string_view target) {
    std::lock_guard lock(mutex_);
    // std::less<> lets a string_view look up the map without building a string. A logger is built
    // only on a miss, and all of it happens under the lock.
    if (auto it = loggers_.find(target); it != loggers_.end()) return it->second;
    auto made = std::make_shared<spdlog::logger>(std::string(target), sink_);
    // The level is fixed when the logger is made; only set_filter changes it afterwards.
    made->set_level(filter_.level_for(target));
    loggers_.emplace(std::string(target), made);
    return made;
}

spdlog::logger& LoggerSet::get(std::string_view target) {
    return *shared(target);
}

void LoggerSet::set_filter(LogFilter filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
    for (auto& [target, logger] : loggers_)
        logger->set_level(filter_.level_for(target));
}

namespace {

// Never destroyed: threads may still log while static objects go away at exit.
const std::shared_ptr<RedactingWriter>& process_sink() {
    static auto* sink = new std::shared_ptr<RedactingWriter>(std::make_shared<RedactingWriter>());
    return *sink;
}

LoggerSet& process_loggers() {
    static auto* set = new LoggerSet(process_sink());
    return *set;
}

// The writer thread's owner for the rest of the run.
std::shared_ptr<LogWriter>& log_writer_guard() {
    static auto* guard = new std::shared_ptr<LogWriter>();
    return *guard;
}

std::once_flag init_once;

void start_logging(const std::filesystem::path& log_folder) {
    if (!create_private_dir(log_folder)) return;
    auto file = std::make_unique<DailyLogFile>(log_folder);
    // The first file is opened before any thread exists, so a folder that cannot hold it simply
    // leaves the run without a log.
    if (!file->open_for(SystemClock::instance().now())) return;
    auto writer = std::make_shared<LogWriter>(std::move(file));
    if (!writer->start()) std::abort();
    // The guard keeps the writer alive for the rest of the run, and the sink receives the same
    // writer.
    log_writer_guard() = writer;
    process_sink()->attach(writer);

    const char* env = std::getenv("QUILLMARK_LOG");
    // The filter is set only after the writer is attached, so loggers leave the off level only
    // once there is somewhere to write.
    process_loggers().set_filter(
        LogFilter::from_env(env ? std::optional<std::string_view>(env) : std::nullopt));
    // Code that logs through spdlog's free functions reaches the same file.
    spdlog::set_default_logger(process_loggers().shared("quillmark"));
}

} // namespace

spdlog::logger& logger(std::string_view target) {
    return process_loggers().get(target);
}

void init_logging(const std::filesystem::path& log_folder) {
    std::call_once(init_once, [&] { start_logging(log_folder); });
}

bool drain_logs(std::chrono::milliseconds limit) {
    LogWriter* writer = process_sink()->writer();
    // With no writer, because init never ran or gave up, there is nothing to wait for and the
    // result is true.
    return !writer || writer->drain(limit);
}

} // namespace qm
