/*
 * Keeps one append-only log file per UTC day in a folder and prunes the old ones. open_for turns a
 * time into its date and keeps the open descriptor when the date matches; otherwise it opens that
 * day's file and then closes the previous one. Only a file it has just created starts
 * delete_oldest, which removes the oldest well-formed names beyond keep_ and spares the open file.
 * append calls open_for on every write, so a new UTC day switches files on its own.
 */
#include "logging/daily_log_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "logging/log_line.hpp"

namespace qm {

std::string daily_log_name(std::string_view date) {
    return "quillmark." + std::string(date) + ".log";
}

bool is_daily_log_name(std::string_view name) {
    constexpr std::string_view prefix = "quillmark.", suffix = ".log";
    constexpr std::string_view shape = "dddd-dd-dd";
    // The length is checked first: 10 + 10 + 4 = 24 bytes. That keeps every date[i] in the loop
    // within the name.
    if (name.size() != prefix.size() + shape.size() + suffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    const auto date = name.substr(prefix.size(), shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? (date[i] >= '0' && date[i] <= '9') : date[i] == '-';
        if (!ok) return false;
    }
    return true;
}

DailyLogFile::DailyLogFile(std::filesystem::path folder, std::size_t keep)
    : folder_(std::move(folder))
    , keep_(keep) {}

DailyLogFile::~DailyLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void, Failure> DailyLogFile::open_for(UtcTime day) {
    const std::string date = log_date(day);
    // When the day is the same and a descriptor is already open, there is nothing to do, and this
    // is the usual path for an append.
    if (fd_ >= 0 && date == open_date_) return {};
    const auto path = folder_ / daily_log_name(date);
    // O_EXCL tells whether this call created the file. On EEXIST the existing file is opened again
    // without it, and created stays false, so no pruning runs.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return fail(path.string() + ": " + std::strerror(errno));
    // The old descriptor is closed only after the new one has opened, so a failed open leaves the
    // previous file and date as they were.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    open_date_ = date;
    if (created) delete_oldest();
    return {};
}

void DailyLogFile::append(UtcTime time, std::string_view lines) {
    if (!open_for(time)) return;
    while (!lines.empty()) {
        const ssize_t n = ::write(fd_, lines.data(), lines.size());
        // An interrupted write is retried and a short write continues with the rest; an error or a
        // zero-byte write drops whatever remains.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        lines.remove_prefix(static_cast<std::size_t>(n));
    }
}

void DailyLogFile::delete_oldest() {
    std::vector<std::string> names;
    std::error_code error;
    // Step with error codes: this runs on the writer thread, where a throw would end the process.
    std::filesystem::directory_iterator it(folder_, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        auto name = it->path().filename().string();
        if (is_daily_log_name(name)) names.push_back(std::move(name));
    }
    if (error) return; // an unreadable folder keeps every file until the next day's try
    if (names.size() <= keep_) return;
    // The date is the only varying part, so name order is date order.
    std::ranges::sort(names);
    const std::string current = daily_log_name(open_date_);
    // With 9 matching names and keep 7, excess is 2. The two oldest are removed, but if one of
    // them is the open file it is skipped and the next oldest goes instead.
    std::size_t excess = names.size() - keep_;
    for (const auto& name : names) {
        if (excess == 0) break;
        if (name == current) continue;
        std::filesystem::remove(folder_ / name, error);
        --excess;
    }
}

} // namespace qm
