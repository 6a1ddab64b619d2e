/*
 * Sets up each benchmark that starts the real program so that its start looks like a user's.
 * run_under_xvfb re-executes the process under xvfb-run when no display is set, and
 * forget_developer_variables removes WebKit and dev-URL settings from this process.
 * user_environment and UserFolders::environment then build the map given to every child.
 * UserFolders makes fresh home and XDG folders inside its temporary directory and a runtime folder
 * in memory, and removes that runtime folder when it is destroyed. open_desktop stops the run when
 * the keyring daemon failed or the session bus or X display cannot be opened.
 */
#include "user_start.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "util/folders.hpp"

namespace qm::bench {

namespace fs = std::filesystem;

void run_under_xvfb(int argc, char** argv, const char* screen) {
    // The QM_BENCH_UNDER_XVFB marker keeps the re-executed process from calling xvfb-run a second
    // time, whether or not a display turned up.
    if (std::getenv("DISPLAY") || std::getenv("QM_BENCH_UNDER_XVFB")) return;
    setenv("QM_BENCH_UNDER_XVFB", "1", 1);
    const std::string screen_option = std::string("-screen 0 ") + screen;
    // The new argument list is xvfb-run -a -s "-screen 0 <screen>" followed by this program's own
    // argv, so the re-run gets the same arguments. For example, screen "1280x1024x24" gives -s
    // "-screen 0 1280x1024x24".
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                            const_cast<char*>("-s"), const_cast<char*>(screen_option.c_str())};
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    // On success execvp replaces this process. The two lines after it run only when xvfb-run could
    // not be started, and the benchmark then exits with status 1.
    execvp("xvfb-run", args.data());
    std::perror("xvfb-run");
    std::exit(1);
}

void forget_developer_variables() {
    for (const char* variable : {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER",
                                 "WEBKIT_FORCE_SANDBOX", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS",
                                 "QM_DEV_URL"})
        unsetenv(variable);
}

std::optional<Desktop> open_desktop(const qm::testing::KeyringDaemon& keyring) {
    // A non-empty reason means the keyring daemon did not come up. The reason is printed and no
    // desktop is returned.
    if (!keyring.why_not().empty()) {
        std::fprintf(stderr, "no keyring: %s\n", keyring.why_not().c_str());
        return std::nullopt;
    }
    // No error object is passed, so a failed bus connection shows only as a null pointer, which is
    // checked below together with XOpenDisplay's null.
    Desktop desktop{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), XOpenDisplay(nullptr)};
    if (!desktop.bus || !desktop.x) {
        std::fprintf(stderr, "no session bus or display\n");
        return std::nullopt;
    }
    return desktop;
}

std::map<std::string, std::string> user_environment() {
    std::map<std::string, std::string> env = {{"GSETTINGS_BACKEND", "keyfile"}};
    // The probe runs bubblewrap with every namespace unshared. A nonzero exit means the host
    // refuses them, so the web process sandbox is switched off for every started program instead
    // of letting their starts fail.
    if (std::system("bwrap --unshare-all --die-with-parent --bind / / true 2>/dev/null") != 0) {
        std::printf("note: this host refuses the sandbox's namespaces; every program runs "
                    "unsandboxed\n");
        env.emplace("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    }
    return env;
}

// A user's runtime folder (/run/user/<uid>) is in memory: the client's lock, socket and tray
// icon go there, and in a folder on disk their synced writes waited for the disk.
UserFolders::UserFolders() {
    // Each folder is owner-only (rwx for the owner, nothing for others).
    for (const char* sub : {"home", "config", "state", "cache", "data"}) {
        fs::create_directories(dir_.path() / sub);
        fs::permissions(dir_.path() / sub, fs::perms::owner_all);
    }
    // /dev/shm is preferred because it lives in memory; /tmp is the fallback.
    std::string pattern = (fs::exists("/dev/shm") ? "/dev/shm" : "/tmp");
    pattern += "/qm-bench-run-XXXXXX";
    // mkdtemp fills in the XXXXXX in place. On failure run_ stays empty, and XDG_RUNTIME_DIR is
    // then set to an empty string.
    if (mkdtemp(pattern.data())) run_ = pattern;
}

UserFolders::~UserFolders() {
    std::error_code ignored;
    // Only the runtime folder is removed here; dir_ is left to its own destructor.
    if (!run_.empty()) fs::remove_all(run_, ignored);
}

std::map<std::string, std::string>
UserFolders::environment(std::map<std::string, std::string> env) const {
    // These keys are overwritten if present, and every other entry of env passes through
    // unchanged.
    env["HOME"] = (dir_.path() / "home").string();
    env["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    env["XDG_STATE_HOME"] = (dir_.path() / "state").string();
    env["XDG_CACHE_HOME"] = (dir_.path() / "cache").string();
    env["XDG_DATA_HOME"] = (dir_.path() / "data").string();
    env["XDG_RUNTIME_DIR"] = run_.string();
    return env;
}

fs::path UserFolders::data_folder() const {
    // The settings live under the config folder, in a subfolder named by the application
    // identifier.
    return dir_.path() / "config" / std::string(qm::kAppIdentifier);
}

} // namespace qm::bench
