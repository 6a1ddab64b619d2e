/*
 * Test doubles for the UI-event, notifier, tray and recovery-arming interfaces. Each records its
 * calls under its own mutex so tests can read them back from any thread. The event recorder turns
 * each payload into text with dump_json and can stop one chosen emit at a gate: the test calls
 * hold_next, waits with wait_until_held, looks at the state, then calls release. The notifier,
 * tray and arming fakes can be switched to fail, so callers' error paths can be driven.
 */
#pragma once
// Recording fakes of the state's outside interfaces, safe to call from any thread. Event
// payloads are kept as the compact JSON text that would reach the page, member order included.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/notifier.hpp"
#include "state/recovery_arming.hpp"
#include "state/tray_view.hpp"
#include "state/ui_events.hpp"
#include "util/json.hpp"

namespace qm::testing {

struct RecordedEvent {
    std::string name;
    std::string payload; // compact JSON
    friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

class RecordingUiEvents final : public UiEvents {
public:
    void emit(std::string_view event, const OrderedJson& payload) override {
        std::unique_lock lock(mutex_);
        // The hold works only once: it is cleared before waiting, so later emits of the same event
        // pass straight through. The wait releases mutex_, so other calls, events() included, run
        // while the sender is held.
        if (hold_ && *hold_ == event) {
            // The sender waits here, its payload built, until the test lets it through.
            hold_.reset();
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
        }
        // A held event is recorded only after release, so events() does not list it while it
        // waits.
        events_.push_back({std::string(event), dump_json(payload)});
    }
    // The next emit of `event` stops before it is recorded until `release`.
    void hold_next(std::string event) {
        std::lock_guard lock(mutex_);
        hold_ = std::move(event);
    }
    // Waits (a bounded time) for the held emit to arrive.
    bool wait_until_held(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // True once the held emit has arrived; false if the limit passes first. After release,
        // held_ is false again, so a second call waits for a new hold.
        return changed_.wait_for(lock, limit, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Payloads of one event name, in the order they were emitted.
    std::vector<std::string> payloads(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> hold_;
    bool held_ = false;
    std::vector<RecordedEvent> events_;
};

struct ShownNotification {
    std::string title;
    std::string body;
    friend bool operator==(const ShownNotification&, const ShownNotification&) = default;
};

class RecordingNotifier final : public Notifier {
public:
    Result<void, Failure> show(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex_);
        // A refused show records nothing.
        if (refuse_) return fail("notification server unavailable");
        shown_.push_back({title, body});
        return {};
    }
    void refuse(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_ = refuse;
    }
    std::vector<ShownNotification> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    mutable std::mutex mutex_;
    bool refuse_ = false;
    std::vector<ShownNotification> shown_;
};

class RecordingTray final : public TrayView {
public:
    struct Texts {
        // Each field stays empty until a setter for it succeeds, so a test can tell a text that
        // was never set from one that was.
        std::optional<std::string> connect_label;
        std::optional<bool> connect_enabled;
        std::optional<bool> change_enabled;
        std::optional<std::string> tooltip;
        friend bool operator==(const Texts&, const Texts&) = default;
    };

    Result<void, Failure> set_connect_label(const std::string& label) override {
        return set(texts_.connect_label, label);
    }
    Result<void, Failure> set_connect_enabled(bool enabled) override {
        return set(texts_.connect_enabled, enabled);
    }
    Result<void, Failure> set_change_enabled(bool enabled) override {
        return set(texts_.change_enabled, enabled);
    }
    Result<void, Failure> set_tooltip(const std::string& text) override {
        return set(texts_.tooltip, text);
    }

    // Every setter fails (and changes nothing) while refusing.
    void refuse(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_ = refuse;
    }
    Texts texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    template <class T, class V> Result<void, Failure> set(std::optional<T>& slot, const V& value) {
        std::lock_guard lock(mutex_);
        // Counted before the refusal check, so refused calls count too.
        ++calls_;
        if (refuse_) return fail("tray item gone");
        slot = value;
        return {};
    }

    mutable std::mutex mutex_;
    bool refuse_ = false;
    int calls_ = 0;
    Texts texts_;
};

// Counts the safeguards instead of touching the user's logon entries or starting processes.
class RecordingArming final : public RecoveryArming {
public:
    std::optional<std::filesystem::path> executable() override {
        std::lock_guard lock(mutex_);
        return exe_;
    }
    Result<void, SysProxyError> write_run_once(const std::filesystem::path& exe) override {
        std::lock_guard lock(mutex_);
        // Every attempt is counted, failed ones included. A failed write leaves the stored path as
        // it was.
        ++run_once_writes_;
        if (fail_run_once_) return std::unexpected(SysProxyError::io("read-only folder"));
        run_once_ = exe;
        return {};
    }
    void clear_run_once() override {
        std::lock_guard lock(mutex_);
        // Counted even when nothing was stored.
        ++run_once_clears_;
        run_once_.reset();
    }
    bool guardian_running() override {
        std::lock_guard lock(mutex_);
        return guardian_running_;
    }
    Result<std::int64_t, Failure> spawn_guardian(const std::filesystem::path& exe,
                                                 const std::filesystem::path& data_dir) override {
        std::lock_guard lock(mutex_);
        ++guardian_spawns_;
        // The arguments are stored even when the spawn fails. A success returns the fixed value
        // 4242 and marks the guardian running until end_guardian.
        guardian_args_ = {exe, data_dir};
        if (fail_spawn_) return fail("no such file");
        guardian_running_ = true;
        return 4242;
    }
    // The guardian started last has ended (killed, say).
    void end_guardian() {
        std::lock_guard lock(mutex_);
        guardian_running_ = false;
    }

    void set_executable(std::optional<std::filesystem::path> exe) {
        std::lock_guard lock(mutex_);
        exe_ = std::move(exe);
    }
    void fail_run_once(bool f) {
        std::lock_guard lock(mutex_);
        fail_run_once_ = f;
    }
    void fail_spawn(bool f) {
        std::lock_guard lock(mutex_);
        fail_spawn_ = f;
    }
    std::optional<std::filesystem::path> run_once() const {
        std::lock_guard lock(mutex_);
        return run_once_;
    }
    int run_once_writes() const {
        std::lock_guard lock(mutex_);
        return run_once_writes_;
    }
    int run_once_clears() const {
        std::lock_guard lock(mutex_);
        return run_once_clears_;
    }
    int guardian_spawns() const {
        std::lock_guard lock(mutex_);
        return guardian_spawns_;
    }
    std::pair<std::filesystem::path, std::filesystem::path> guardian_args() const {
        std::lock_guard lock(mutex_);
        return guardian_args_;
    }

private:
    mutable std::mutex mutex_;
    // Starts out holding a path, so executable() returns a value until
    // set_executable(std::nullopt) is called.
    std::optional<std::filesystem::path> exe_ = std::filesystem::path("/opt/quillmark/quillmark");
    std::optional<std::filesystem::path> run_once_;
    bool fail_run_once_ = false, fail_spawn_ = false, guardian_running_ = false;
    int run_once_writes_ = 0, run_once_clears_ = 0, guardian_spawns_ = 0;
    std::pair<std::filesystem::path, std::filesystem::path> guardian_args_;
};

} // namespace qm::testing
