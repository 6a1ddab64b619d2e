#pragma once
// Replacing our own executable with a verified release.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace qm::updater {

// A release written beside the program, ready to take its place: a fresh file in the program's
// folder, filled, flushed to disk and made 0755. Made before anything of the running client is
// touched, so that a folder that cannot take it fails first; removed unless put in place.
class PreparedExecutable {
public:
    static Result<PreparedExecutable, Failure> write(const std::filesystem::path& executable,
                                                     std::string_view bytes);

    PreparedExecutable(PreparedExecutable&& other) noexcept;
    PreparedExecutable& operator=(PreparedExecutable&&) = delete;
    PreparedExecutable(const PreparedExecutable&) = delete;
    ~PreparedExecutable();

    // Renames it over the program, then flushes the folder. The running process keeps its old
    // image; the next start runs the new one. On failure the old file stays.
    Result<void, Failure> put_in_place();

private:
    PreparedExecutable(std::filesystem::path executable, std::filesystem::path file)
        : executable_(std::move(executable))
        , file_(std::move(file)) {}

    std::filesystem::path executable_;
    std::filesystem::path file_; // empty once renamed (or moved from)
};

// Removes every release this process prepared and did not put in place. For the exit path: an
// install cut short by the exit never gets to remove its own.
void remove_unfinished_releases();

// Removes the releases an earlier run of this user prepared beside `executable` and left behind
// (it died or was ended first). Returns how many went.
int sweep_leftover_releases(const std::filesystem::path& executable);

// `bytes` become `executable` at once: PreparedExecutable::write, then put_in_place.
Result<void, Failure> replace_executable(const std::filesystem::path& executable,
                                         std::string_view bytes);

} // namespace qm::updater
