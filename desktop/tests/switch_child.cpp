// A client that switches the machine's proxy on to a key of its own and stops itself (SIGSTOP) the
// moment the named step is reached, for the test to look at and kill, as a crash or an
// out-of-memory kill would. Its safety nets are the real ones: this user's logon entry, and the
// real program as guardian.
//   switch_child <data folder> <step> <program> [<go file> | --restart]
// With a go file, a whole switch-on comes first; it prints "guardian <pid>", waits for the file
// (meanwhile the test kills that guardian), switches off, and only then makes the switch-on that
// stops at the step. With --restart, the whole switch-on and its "guardian <pid>" are followed by
// a switch-off and a restart in place, as the program's own restart does; the new image takes up
// what the old one left, as the program's start does, and makes the switch-on that stops.
// Ends with status 3 when the switch finished without reaching the step.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "api/api_client.hpp"
#include "keystore/keystore.hpp"
#include "shell/process_restart.hpp"
#include "state/app_state.hpp"
#include "state/recovery_arming.hpp"
#include "state_fakes.hpp"
#include "sysproxy/switch_steps.hpp"
#include "sysproxy/windows_system_proxy.hpp"

namespace {

std::string stop_at;

// The real arming, with the program under test standing in for this one as the guardian.
class ProgramArming final : public qm::RecoveryArming {
public:
    explicit ProgramArming(std::filesystem::path program)
        : program_(std::move(program))
        , real_(qm::system_recovery_arming()) {}
    std::optional<std::filesystem::path> executable() override { return program_; }
    qm::Result<void, qm::SysProxyError> write_run_once(const std::filesystem::path& exe) override {
        return real_->write_run_once(exe);
    }
    void clear_run_once() override { real_->clear_run_once(); }
    bool guardian_running() override { return real_->guardian_running(); }
    qm::Result<std::int64_t, qm::Failure>
    spawn_guardian(const std::filesystem::path& exe,
                   const std::filesystem::path& data_dir) override {
        auto child = real_->spawn_guardian(exe, data_dir);
        if (child) last_guardian = *child;
        return child;
    }

    std::int64_t last_guardian = 0;

private:
    std::filesystem::path program_;
    std::shared_ptr<qm::RecoveryArming> real_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 2;
    const std::filesystem::path data = argv[1];
    const std::string mode = argc == 5 ? argv[4] : "";
    if (mode == "--restarted") qm::shell::adopt_leftover_children();

    auto runtime =
        qm::Runtime::create({.task_threads = 2, .blocking_threads = 2, .connection_contexts = 1});
    auto api = qm::ApiClient::create("http://127.0.0.1:9",
                                     std::make_shared<qm::MemoryCredentialStore>(), "1.2.3");
    if (!api) return 2;
    auto arming = std::make_shared<ProgramArming>(argv[3]);
    auto state =
        qm::AppState::create({.data_dir = data,
                              .log_dir = data / "logs",
                              .version = "1.2.3",
                              .api = *api,
                              .proxy_control = qm::WindowsSystemProxy::create(data),
                              .runtime = runtime,
                              .events = std::make_shared<qm::testing::RecordingUiEvents>(),
                              .notifier = std::make_shared<qm::testing::RecordingNotifier>(),
                              .arming = arming});
    auto bound = qm::bind_forwarder(runtime->forwarder_executors(), 0, 0);
    if (!bound) return 2;
    state->lock_running()->emplace(1,
                                   qm::RunningKey("pk_1", qm::KeyType::NORMAL, std::move(*bound)));

    auto switch_on = [&] {
        return boost::asio::co_spawn(runtime->executor(), state->enable_system_proxy(1),
                                     boost::asio::use_future)
            .get();
    };
    auto switch_off = [&] {
        return boost::asio::co_spawn(runtime->executor(), state->disable_system_proxy(),
                                     boost::asio::use_future)
            .get();
    };
    if (argc == 5 && mode != "--restarted") {
        if (!switch_on()) return 2;
        std::printf("guardian %lld\n", static_cast<long long>(arming->last_guardian));
        std::fflush(stdout);
        if (mode == "--restart") {
            // As the program's exit path and restart do.
            if (!switch_off()) return 2;
            clear_running_keys(*state->lock_running());
            runtime->stop();
            auto replaced =
                qm::shell::replace_process(qm::shell::current_executable(),
                                           {argv[0], argv[1], argv[2], argv[3], "--restarted"});
            std::fprintf(stderr, "restart failed: %s\n", replaced.error().message.c_str());
            return 2;
        }
        const std::filesystem::path go = argv[4];
        while (!std::filesystem::exists(go))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Killed by the test: gone for us once reaped.
        while (arming->guardian_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!switch_off()) return 2;
    }

    stop_at = argv[2];
    qm::set_switch_step_hook([](std::string_view step) {
        if (step == stop_at) ::raise(SIGSTOP);
    });
    auto on = switch_on();
    if (!on) std::fprintf(stderr, "switch-on failed: %s\n", on.error().message.c_str());
    clear_running_keys(*state->lock_running());
    runtime->stop();
    return 3;
}
