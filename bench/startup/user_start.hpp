#pragma once
// What the benchmarks that start the real program share: a start as a user's, with the web
// process sandboxed and no WebKit variables, in clean folders of its own, under one Xvfb, with
// gnome-keyring on a session bus of its own.
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "peers/keyring_daemon.hpp"
#include "peers/temp_dir.hpp"

namespace qm::bench {

// Without a display, runs this benchmark again under xvfb-run with a screen of `screen`
// ("1280x1024x24"); returns only when a display is there.
void run_under_xvfb(int argc, char** argv, const char* screen);

// Drops what a developer's shell or a test set-up may set and a user's start has not.
void forget_developer_variables();

// The session bus that `keyring` runs on, which the benchmark's own watchers share with every
// program started, and the display. Says on standard error what is missing, and returns nothing.
struct Desktop {
    GDBusConnection* bus = nullptr;
    Display* x = nullptr;
};
std::optional<Desktop> open_desktop(const qm::testing::KeyringDaemon& keyring);

// The environment of every program started: GSettings in a file, so that no run touches the
// machine's own settings, and the sandbox off only where the host refuses its namespaces.
std::map<std::string, std::string> user_environment();

// A user's folders, fresh for one start: home, the XDG folders and a runtime folder in memory.
class UserFolders {
public:
    UserFolders();
    ~UserFolders();
    UserFolders(const UserFolders&) = delete;
    UserFolders& operator=(const UserFolders&) = delete;

    // `env` with HOME and the XDG folders pointing here.
    std::map<std::string, std::string> environment(std::map<std::string, std::string> env) const;
    // Where the program keeps its settings.
    std::filesystem::path data_folder() const;
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    qm::testing::TempDir dir_;
    std::filesystem::path run_;
};

} // namespace qm::bench
