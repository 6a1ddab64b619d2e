/*
 * Builds the support log bundle and writes it to disk. build_log_export takes every regular ".log"
 * file of the log folder, sorts them by path and joins them under a header with the version,
 * platform name and export time, then redacts the whole text. write_log_export writes the text to
 * a mkostemp file in the target folder and fsyncs it. It then renames the file to a timestamped
 * name without replacing anything, and tries numbered suffixes on EEXIST. Both time formatters
 * convert through local_tm.
 */
#include "commands/log_export.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "redact/redact.hpp"
#include "util/file.hpp"
#include "util/utf8.hpp"

namespace qm::commands {
namespace {

// localtime_r is the reentrant form; it fills tm_gmtoff, which local_rfc3339 uses for the offset.
std::tm local_tm(UtcTime time) {
    const std::time_t seconds = static_cast<std::time_t>(time.unix_seconds());
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    return tm;
}

std::string system_error(const std::filesystem::path& path, int error) {
    return fmt::format("{}: {}", path.string(), std::strerror(error));
}

// The loop resumes after partial writes and retries on EINTR. A zero-byte write counts as failure
// so the loop cannot spin.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Moves `from` to `to` unless `to` exists. EEXIST tells the caller to pick another name.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // RENAME_NOREPLACE makes the existence check and the move one atomic step, so a file created
    // meanwhile is never overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL and ENOSYS mean the flag or the call is unsupported. Every other error, EEXIST
    // included, goes back to the caller.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

} // namespace

std::string local_rfc3339(UtcTime time) {
    const std::tm tm = local_tm(time);
    // tm_gmtoff counts seconds east of UTC. 25200 gives 420 minutes and "+07:00"; -16200 gives 270
    // minutes and "-04:30".
    const long offset = tm.tm_gmtoff;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string local_file_stamp(UtcTime time) {
    const std::tm tm = local_tm(time);
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::string, std::string> build_log_export(const LogExportInput& input) {
    std::string text = fmt::format("Quillmark Desktop {} ({}) — exported {}\n", input.version,
                                   QM_PLATFORM_NAME, local_rfc3339(input.now));
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // The error_code overloads turn directory failures into error text instead of exceptions.
    std::filesystem::directory_iterator it(input.log_dir, error);
    if (error) return std::unexpected(input.log_dir.string() + ": " + error.message());
    // increment reports through the same error_code, and the check at the top of the next pass
    // catches it.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return std::unexpected(input.log_dir.string() + ": " + error.message());
        std::error_code entry_error;
        // entry_error is not checked, so an entry whose type cannot be read is skipped.
        if (it->path().extension() != ".log" || !it->is_regular_file(entry_error)) continue;
        files.push_back(it->path());
    }
    // All paths share one folder, so sorting them gives file-name order whatever order the
    // directory listed them in.
    std::ranges::sort(files);
    for (const auto& path : files) {
        auto content = read_file(path);
        // Any one unreadable file fails the whole export.
        if (!content) return std::unexpected(content.error().message);
        text += "\n===== ";
        text += utf8_lossy(path.filename().string());
        text += " =====\n";
        text += utf8_lossy(*content);
    }
    // Redaction covers the whole text, header included, after the files are joined.
    return mask_ipv4(redact_secrets(text));
}

Result<std::filesystem::path, std::string> write_log_export(const LogExportInput& input,
                                                            std::string_view text) {
    // Only the first choice is used; with no choices the file goes to the system temporary folder.
    std::filesystem::path folder = input.target_choices.empty()
                                       ? std::filesystem::temp_directory_path()
                                       : input.target_choices.front();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(folder.string() + ": " + error.message());

    std::string temp = (folder / ".quillmark-logs-XXXXXX").string();
    // mkostemp replaces the XXXXXX in `temp` in place, so `temp` then names the created file.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // 0600
    if (fd < 0) return std::unexpected(system_error(folder, errno));
    const bool written = write_all(fd, text) && ::fsync(fd) == 0;
    // errno is saved before close, which could change it.
    const int write_error = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return std::unexpected(system_error(temp, write_error));
    }

    const std::string stem = "quillmark-logs-" + local_file_stamp(input.now);
    for (int n = 1; n < 10000; ++n) {
        // n=1 gives "<stem>.txt" and n=2 gives "<stem>-2.txt"; at most 9999 names are tried.
        const auto target = folder / (n == 1 ? stem + ".txt" : fmt::format("{}-{}.txt", stem, n));
        const int failure = rename_no_replace(temp, target);
        if (failure == 0) return target;
        if (failure != EEXIST) {
            ::unlink(temp.c_str());
            return std::unexpected(system_error(target, failure));
        }
    }
    ::unlink(temp.c_str());
    // When every name is taken, the temporary file is removed and EEXIST is reported against the
    // base name.
    return std::unexpected(system_error(folder / (stem + ".txt"), EEXIST));
}

} // namespace qm::commands
