/*
 * Manages an XDG autostart desktop entry that runs this executable with --qm-recover when the
 * desktop session starts. for_user puts the entry in the autostart folder under the user's config
 * home. write creates that folder and replaces the entry atomically. clear deletes the entry and
 * ignores errors, and exists tests for it.
 */
#include "sysproxy/recovery_run_once.hpp"

#include <cerrno>
#include <system_error>

#include "util/desktop_entry.hpp"
#include "util/file.hpp"
#include "util/folders.hpp"

namespace qm {
namespace {

std::string entry_file_name() {
    return std::string(kAppIdentifier) + ".restore-proxy.desktop";
}

} // namespace

std::string recover_exec_line(const std::filesystem::path& executable) {
    return desktop_exec_argument(executable.string()) + " --qm-recover";
}

RecoveryRunOnce RecoveryRunOnce::for_user() {
    return RecoveryRunOnce(xdg_config_home() / "autostart");
}

RecoveryRunOnce::RecoveryRunOnce(std::filesystem::path autostart_dir)
    : autostart_dir_(std::move(autostart_dir))
    , entry_path_(autostart_dir_ / entry_file_name()) {}

Result<void, SysProxyError> RecoveryRunOnce::write(const std::filesystem::path& executable) const {
    std::error_code ec;
    // create_directories succeeds when the folder already exists; only a real failure is reported.
    std::filesystem::create_directories(autostart_dir_, ec);
    if (ec)
        return std::unexpected(SysProxyError::io(autostart_dir_.string() + ": " + ec.message()));
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=Quillmark: restore proxy settings\n"
                        "Exec=" +
                        recover_exec_line(executable) +
                        "\n"
                        "NoDisplay=true\n"
                        "Terminal=false\n"
                        "X-GNOME-Autostart-enabled=true\n";
    // Replaced atomically with mode 0600, so a session start never sees a half-written entry.
    auto written = write_file_atomic(entry_path_, entry, 0600);
    if (!written) return std::unexpected(SysProxyError::io(written.error().message));
    return {};
}

std::optional<std::filesystem::path> running_executable() {
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec || self.empty()) return std::nullopt;
    // The kernel marks a replaced executable; the entry must start the file now at that path.
    constexpr std::string_view kDeleted = " (deleted)";
    // The suffix is stripped only when no file carries that name itself, e.g. "/opt/qm/app
    // (deleted)" becomes "/opt/qm/app"; a real file with that name is kept as it is.
    if (self.ends_with(kDeleted) && !std::filesystem::exists(self, ec))
        self.resize(self.size() - kDeleted.size());
    return std::filesystem::path(self);
}

void RecoveryRunOnce::clear() const noexcept {
    std::error_code ec;
    std::filesystem::remove(entry_path_, ec);
}

bool RecoveryRunOnce::exists() const {
    std::error_code ec;
    return std::filesystem::exists(entry_path_, ec);
}

void clear_recovery_run_once() noexcept {
    // The function is noexcept, so an exception from building the path would end the program;
    // catching it here keeps the cleanup harmless.
    try {
        RecoveryRunOnce::for_user().clear();
    } catch (...) {
        // Nothing to do: deleting the entry is best effort.
    }
}

} // namespace qm
