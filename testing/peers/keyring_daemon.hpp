#pragma once
// gnome-keyring, unlocked with a throwaway password, under dbus-run-session with a bus that
// activates nothing on its own (so a missing keyring cannot be hidden by auto-start). While it
// lives, DBUS_SESSION_BUS_ADDRESS points at its bus.
#include <memory>
#include <string>
#include <sys/types.h>

#include "peers/child_process.hpp"
#include "peers/temp_dir.hpp"

namespace qm::testing {

class KeyringDaemon {
public:
    KeyringDaemon();
    ~KeyringDaemon();
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    // Empty when the daemon answers; else why it does not.
    const std::string& why_not() const { return why_not_; }
    pid_t daemon_pid() const { return daemon_pid_; }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    pid_t daemon_pid_ = 0;
    std::string why_not_;
};

} // namespace qm::testing
