#pragma once
// gnome-keyring under dbus-run-session with a bus that activates nothing on its own (so a missing
// keyring cannot be hidden by auto-start). While it lives, DBUS_SESSION_BUS_ADDRESS points at its
// bus. By default its login keyring is unlocked with a throwaway password and nothing can ask the
// person; with `prompter`, the bus starts the keyring's real prompter (gcr) on $DISPLAY, which
// `KeyringPrompt` answers as a person would.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "peers/child_process.hpp"
#include "peers/temp_dir.hpp"

namespace qm::testing {

class KeyringDaemon {
public:
    struct Options {
        // The login keyring's password; empty: the daemon starts without any keyring, and the
        // first write asks for the password of a new one.
        std::string password = "throwaway-test-password";
        bool prompter = false;
    };

    KeyringDaemon()
        : KeyringDaemon(Options{}) {}
    explicit KeyringDaemon(Options options);
    ~KeyringDaemon();
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    // Empty when the daemon answers; else why it does not.
    const std::string& why_not() const { return why_not_; }
    pid_t daemon_pid() const { return daemon_pid_; }
    const std::string& password() const { return options_.password; }
    // What a program started by the test needs to find this keyring: its bus and folders.
    std::map<std::string, std::string> environment() const;
    // True once the daemon has ended (a crash included).
    bool ended() const;
    // Locks the login keyring, as the screen lock or a timeout would; false when the service
    // refused.
    bool lock();

    // A second keyring beside the login one, with the same password, unlocked, as a person may
    // keep: its object path, empty when the service refused. No prompt: through gnome-keyring's
    // own interface for that.
    std::string add_keyring(const std::string& label);
    // One keyring locked, or unlocked with the password, without a prompt.
    bool lock(const std::string& keyring);
    bool unlock(const std::string& keyring);
    // An entry of the program's written into that keyring, as another run may have left it.
    bool store(const std::string& keyring, const std::string& service, const std::string& user,
               const std::string& text);
    // The texts of the entry's items in that keyring, which must be unlocked.
    std::vector<std::string> texts(const std::string& keyring, const std::string& service,
                                   const std::string& user);
    // The daemon ends and starts again on the same bus without being given the password, as after
    // a reboot or an automatic login: its keyrings are read from disk, locked. False when the new
    // one did not answer.
    bool restart_locked();

private:
    Options options_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    std::unique_ptr<ChildProcess> restarted_;
    pid_t daemon_pid_ = 0;
    std::string address_;
    std::string why_not_;
};

// The keyring's prompt window on $DISPLAY, found and answered with xdotool.
class KeyringPrompt {
public:
    // Waits until a prompt shows; none when none did within `limit`.
    static std::optional<KeyringPrompt> wait_shown(std::chrono::milliseconds limit);
    // True while no prompt shows.
    static bool none_shown();

    // Types the password into the prompt, and again into its confirmation field for a new
    // keyring, then presses Return.
    void answer(const std::string& password, bool confirm = false) const;
    // Escape, as "Cancel".
    void dismiss() const;

private:
    explicit KeyringPrompt(std::string window)
        : window_(std::move(window)) {}
    std::string window_;
};

} // namespace qm::testing
