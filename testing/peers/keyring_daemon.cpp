#include "peers/keyring_daemon.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "keystore/keychain_store.hpp"

namespace qm::testing {

using namespace std::chrono_literals;

KeyringDaemon::KeyringDaemon() {
    if (!have_program("dbus-run-session") ||
        !have_program("gnome-keyring-daemon")) {
        why_not_ = "dbus-run-session or gnome-keyring-daemon is not installed";
        return;
    }
    const auto root = dir_.path();
    for (const char* sub : {"home", "run", "services", "data", "config", "cache"})
        std::filesystem::create_directories(root / sub);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    std::ofstream(root / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
           "1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><keep_umask/>\n"
        << "<listen>unix:tmpdir=" << root.string() << "</listen><auth>EXTERNAL</auth>\n"
        << "<servicedir>" << (root / "services").string() << "</servicedir>\n"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string script =
        "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '" + (root / "addr.tmp").string() +
        "' && mv '" + (root / "addr.tmp").string() + "' '" + (root / "addr").string() +
        "'; echo $$ > '" + (root / "pid").string() +
        "'; exec gnome-keyring-daemon --foreground --unlock --components=secrets";
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"dbus-run-session", "--config-file=" + (root / "bus.conf").string(), "--",
                 "sh", "-c", script},
        .env = {{"HOME", (root / "home").string()},
                {"XDG_RUNTIME_DIR", (root / "run").string()},
                {"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_CACHE_HOME", (root / "cache").string()}},
        .output = root / "keyring.log",
        .stdin_text = "throwaway-test-password",
    });
    for (int i = 0; i < 100 && !std::filesystem::exists(root / "pid"); ++i)
        std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 100 && !std::filesystem::exists(root / "addr"); ++i)
        std::this_thread::sleep_for(50ms);
    if (!std::filesystem::exists(root / "addr") || !std::filesystem::exists(root / "pid")) {
        why_not_ = "the session bus did not start";
        return;
    }
    std::ifstream(root / "pid") >> daemon_pid_;
    std::string address;
    std::getline(std::ifstream(root / "addr"), address);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // Ready once a write goes through (the daemon needs a moment to own its name).
    KeychainSecretStore probe("com.quillmark.test.ready", "probe", 1000ms);
    for (int i = 0; i < 50; ++i) {
        if (probe.set("ready")) return;
        std::this_thread::sleep_for(100ms);
    }
    why_not_ = "gnome-keyring did not answer on the session bus";
}

KeyringDaemon::~KeyringDaemon() {
    if (daemon_pid_ > 0) {
        ::kill(daemon_pid_, SIGCONT);
        ::kill(daemon_pid_, SIGTERM); // its bus, and dbus-run-session with it, end when it does
    }
    if (process_) process_->wait(5s);
}

} // namespace qm::testing
