/*
 * Builds and saves the list of local proxy ports. port_list_from turns prepared lines into a
 * PortList and counts the keys that got no line, and export_result_json shapes the answer.
 * export_port_list asks a caller-supplied dialog for a location, starting in Downloads when that
 * is a directory. write_port_list then writes through a temporary file beside the target, fsyncs
 * it and renames it into place. A cancelled dialog answers with a null path, not an error.
 */
#include "commands/port_export.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/logging.hpp"
#include "util/utf8.hpp"

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::commands {

namespace {

// The function-local static looks the logger up once, on first use, with thread-safe
// initialisation.
spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("commands");
    return logger;
}

// The errno value is turned into the system's message text.
std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Moves `from` to `to`, failing with EEXIST when `to` exists.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

} // namespace

Result<PortList, AppError> port_list_from(const std::vector<std::string>& lines,
                                          const std::vector<std::int64_t>& ids) {
    // Without lines the answer is kind "empty", whatever ids were given.
    if (lines.empty())
        return unexpected(AppError("empty", std::string(port_messages::kNothingOpen)));
    PortList list;
    for (const auto& line : lines)
        list.text += line + "\n";
    list.count = lines.size();
    // Duplicate ids count once. For ids {4,4,7,9} and 2 lines, distinct is 3 and missing is 1; the
    // guard gives 0 instead of wrapping when lines exceed distinct ids.
    const std::size_t distinct = std::set<std::int64_t>(ids.begin(), ids.end()).size();
    list.missing = distinct > lines.size() ? distinct - lines.size() : 0;
    return list;
}

OrderedJson export_result_json(const PortList& list, std::optional<std::string> path) {
    OrderedJson out = OrderedJson::object();
    out["count"] = list.count;
    out["missing"] = list.missing;
    out["path"] = path ? OrderedJson(*path) : OrderedJson(nullptr);
    return out;
}

std::string suggested_export_name(UtcTime now) {
    const std::time_t seconds = static_cast<std::time_t>(now.unix_seconds());
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    // The stamp has minute precision, so two exports in the same minute get the same suggested
    // name.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &local);
    return std::string("quillmark-cong-") + stamp + ".txt";
}

Result<std::filesystem::path, std::string> write_port_list(std::filesystem::path chosen,
                                                           std::string_view text) {
    // A name without an extension gets ".txt" and must not replace a file. A name with an
    // extension goes through a plain rename, which replaces.
    const bool named_by_us = !chosen.has_extension();
    if (named_by_us) chosen += ".txt";
    // A temporary file beside the target, so the rename stays within one file system and a
    // failed write leaves an existing file as it was.
    std::string temp_name =
        (chosen.parent_path() / ("." + chosen.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
    if (fd < 0) return unexpected(system_text(errno));
    const std::filesystem::path temp(temp_name);
    // mkostemp creates the file 0600, and fchmod widens it to 0644 before any data is written.
    const bool written = ::fchmod(fd, 0644) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    const int write_error = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return unexpected(system_text(write_error));
    }
    // rename_no_replace keeps an existing file and fails with EEXIST; ::rename overwrites the file
    // the user confirmed.
    const int moved = named_by_us ? rename_no_replace(temp, chosen)
                                  : (::rename(temp.c_str(), chosen.c_str()) == 0 ? 0 : errno);
    if (moved != 0) {
        ::unlink(temp.c_str());
        return unexpected(system_text(moved));
    }
    return chosen;
}

boost::asio::awaitable<Result<OrderedJson, AppError>>
export_port_list(PortList list, UtcTime now, std::optional<std::filesystem::path> downloads,
                 ChooseSaveLocation choose) {
    platform::SaveDialogOptions options{
        .title = std::string(port_messages::kDialogTitle),
        .suggested_name = suggested_export_name(now),
        .filter_name = std::string(port_messages::kFilterName),
        .filter_pattern = "*.txt",
        .folder = std::nullopt,
    };
    std::error_code ec;
    // Only an existing directory becomes the dialog's starting folder; the is_directory error is
    // ignored.
    if (downloads && std::filesystem::is_directory(*downloads, ec)) options.folder = downloads;
    auto chosen = co_await choose(std::move(options));
    // An empty outer optional means the dialog was cancelled. An error inside it becomes kind
    // "file".
    if (!chosen) co_return export_result_json(list, std::nullopt);
    if (!*chosen) co_return unexpected(AppError("file", std::move(chosen->error())));
    auto written = write_port_list(std::move(**chosen), list.text);
    if (!written)
        co_return unexpected(
            AppError("file", std::string(port_messages::kWriteFailed) + written.error()));
    logs().info("exported {} ports", list.count);
    // utf8_lossy keeps a path that is not valid UTF-8 from breaking the JSON string.
    co_return export_result_json(list, utf8_lossy(written->string()));
}

} // namespace qm::commands
