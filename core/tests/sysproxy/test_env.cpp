/*
 * Gives the test binary a private home: a fresh folder under /tmp whose subfolders become HOME and
 * the XDG folders. GSettings uses its keyfile back end, and there is no session bus or display.
 * The root is kept in a file-level variable so isolated_root and cleanup can find it.
 */
#include "test_env.hpp"

#include <cstdlib>
#include <stdexcept>

namespace qm::test {
namespace {
// Empty until isolate_environment runs, which remove_isolated_environment checks.
std::filesystem::path root;

void make(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    // owner_all leaves each folder owner-only (0700).
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
}
} // namespace

void isolate_environment() {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/qm-sysproxy-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", "home"},
        {"XDG_CONFIG_HOME", "config"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "cache"},
        {"XDG_STATE_HOME", "state"},
        {"XDG_RUNTIME_DIR", "run"},
    };
    for (auto [name, sub] : folders) {
        make(root / sub);
        ::setenv(name, (root / sub).c_str(), 1);
    }
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    // No session bus and no display: nothing may reach the real desktop.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
}

void remove_isolated_environment() {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing.
    if (!root.empty()) std::filesystem::remove_all(root, ec);
}

const std::filesystem::path& isolated_root() {
    return root;
}

// Separates only the config folder, the runtime folder and the back end; the second process keeps
// this process's HOME and other XDG folders.
std::map<std::string, std::string> separate_settings_env(const std::filesystem::path& dir) {
    make(dir / "config");
    make(dir / "run");
    return {{"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"GSETTINGS_BACKEND", "keyfile"}};
}

} // namespace qm::test
