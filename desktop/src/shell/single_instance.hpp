#pragma once
// One running copy per user: a lock file says who runs, a local socket beside it carries a later
// copy's command line to the running one. The later copy hands over its arguments and ends.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/result.hpp"

namespace qm::shell {

struct SecondInstance {
    std::vector<std::string> args; // its program path first
    std::string cwd;
};

// How long a starting copy waits for a one-shot helper (the logon's recovery) to let go.
inline constexpr std::chrono::milliseconds kRecoveryWaitLimit = std::chrono::minutes(1);

class SingleInstance {
public:
    // Takes the lock in `folder` (files named after `name`) and from then on takes later copies'
    // hand-overs, kept until `listen`. When another copy holds it, hands it `args` and `cwd` and
    // returns nullptr: this copy should end (also when no copy took them, or a one-shot helper
    // held the lock beyond `recovery_wait`: then `why_ending` says so). While such a helper holds
    // the lock, waits for it to let go. An error means no guard could be set up at all.
    static Result<std::unique_ptr<SingleInstance>, Failure>
    acquire(const std::filesystem::path& folder, std::string_view name,
            const std::vector<std::string>& args, const std::string& cwd,
            std::string* why_ending = nullptr,
            std::chrono::milliseconds recovery_wait = kRecoveryWaitLimit);

    // Takes the lock without listening, for a one-shot helper that must not act while a copy
    // runs: null when a copy holds it. A copy started meanwhile waits for it. Dropped with the
    // object.
    static std::unique_ptr<SingleInstance> try_hold(const std::filesystem::path& folder,
                                                    std::string_view name);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Hands later copies to `on_second`, those that came before first; it runs on the
    // listener's own thread. Only the first call counts.
    void listen(std::function<void(SecondInstance)> on_second);

    // Stops answering later copies but keeps the lock: from here on a later copy waits for the
    // lock instead of handing its arguments to a copy that is ending.
    void stop_listening();

    // Stops listening, removes the socket and drops the lock, so a new copy can take over.
    void release();

private:
    SingleInstance(int lock_fd, int listen_fd, int wake_read, int wake_write,
                   std::filesystem::path socket_path);
    void serve();
    // Keeps `second` (none: only the kept ones) and hands everything kept to the handler once
    // there is one, in the order they came. On the listener's thread.
    void deliver(std::optional<SecondInstance> second);

    int lock_fd_;
    int listen_fd_;
    int wake_read_, wake_write_;
    std::filesystem::path socket_path_;
    std::thread listener_;
    std::mutex mutex_;
    std::function<void(SecondInstance)> on_second_; // guarded by mutex_
    std::vector<SecondInstance> kept_;              // guarded by mutex_
};

// The user's runtime folder ($XDG_RUNTIME_DIR), or `fallback` when it is not set.
std::filesystem::path runtime_folder(const std::filesystem::path& fallback);

} // namespace qm::shell
