#pragma once
// An AppState as start-up builds it, over a real runtime, the fake service, a file-backed system
// proxy in a temporary folder, recording fakes of the desktop, and a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>

#include "api/api_client.hpp"
#include "fake_service.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"
#include "state/app_state.hpp"
#include "state/state_log.hpp"
#include "state_fakes.hpp"
#include "sysproxy/file_settings_store.hpp"
#include "sysproxy/windows_system_proxy.hpp"
#include "sysproxy/wininet.hpp"

namespace qm::test {

inline UtcTime at(const char* rfc3339) {
    return *UtcTime::parse_rfc3339(rfc3339);
}

inline KeyItem key_item(std::int64_t id, std::optional<std::string> key_type = "NORMAL",
                        std::optional<std::string> expired_at = std::nullopt,
                        bool is_active = true) {
    KeyItem k;
    k.id = id;
    k.proxy_key = "pk_" + std::to_string(id) + "_abcdefghijklmnop";
    k.key_type = std::move(key_type);
    k.expired_at = std::move(expired_at);
    k.is_active = is_active;
    return k;
}

class StateFixture : public ::testing::Test {
protected:
    StateFixture()
        : clock(std::make_shared<ManualClock>(at("2026-12-14T12:00:00Z"))) {
        runtime =
            Runtime::create({.task_threads = 2, .blocking_threads = 2, .connection_contexts = 1});
        store = std::make_shared<FileSettingsStore>(dir.path() / "internet-settings.json");
        // The user's own setting: a proxy elsewhere, switched off.
        EXPECT_TRUE(store->put(kProxyEnable, RegistryValue::dword(0)));
        EXPECT_TRUE(store->put(kProxyServer, RegistryValue::string("proxy.corp.example:8080")));
        proxy = std::make_shared<WindowsSystemProxy>(dir.path() / "data", store);
        api =
            *ApiClient::create(fake.base_url(), std::make_shared<MemoryCredentialStore>(), "1.2.3");
        api->set_retry_delay(std::chrono::milliseconds(20));
    }
    ~StateFixture() override {
        // Work still queued on the stopped runtime keeps the state alive; its ports must not
        // outlive the test, or a repeated run finds them taken.
        if (state) clear_running_keys(*state->lock_running());
        state.reset();
        runtime->stop();
    }

    void SetUp() override { make_state(Settings::defaults()); }

    void make_state(Settings settings) {
        state = AppState::create({.data_dir = dir.path() / "data",
                                  .log_dir = dir.path() / "logs",
                                  .version = "1.2.3",
                                  .api = api,
                                  .proxy_control = control ? control : proxy,
                                  .settings = std::move(settings),
                                  .runtime = runtime,
                                  .events = events,
                                  .notifier = notifier,
                                  .clock = clock,
                                  .arming = arming});
    }

    void sign_in() {
        auto [access, refresh] = fake.issue_tokens();
        ASSERT_TRUE(api->set_credentials(StoredCredentials::Session{access, refresh}));
    }

    void set_keys(const std::vector<KeyItem>& keys) {
        ASSERT_TRUE(state->store_key_list(state->take_key_list_ticket(), keys));
    }

    // A running key with a real forwarder on a port the system picks.
    RunningKey& run_key(std::int64_t id, KeyType type = KeyType::NORMAL) {
        auto bound = bind_forwarder(runtime->forwarder_executors(), 0, 0);
        EXPECT_TRUE(bound);
        // As a connect gives it: loopback targets (the tests' echo and service) go direct.
        bound->set_bypass(parse_bypass(Settings::defaults().bypass));
        auto running = state->lock_running();
        auto [it, added] =
            running->emplace(id, RunningKey("pk_" + std::to_string(id), type, std::move(*bound)));
        EXPECT_TRUE(added);
        // Each record its own, as connects number them: work begun for an earlier record of the
        // key must not take this one for its own.
        static std::atomic<std::uint64_t> instances{1'000'000};
        it->second.instance = instances.fetch_add(1);
        return it->second;
    }
    std::uint16_t port_of(std::int64_t id) {
        return find_running_key(*state->lock_running(), id)->forwarder.port();
    }

    template <class T> T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future)
            .get();
    }

    qm::testing::TempDir dir;
    std::shared_ptr<ManualClock> clock;
    qm::testing::FakeService fake;
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<FileSettingsStore> store;
    std::shared_ptr<WindowsSystemProxy> proxy;
    std::shared_ptr<SystemProxyControl>
        control; // set before SetUp: the state's in place of `proxy`
    std::shared_ptr<ApiClient> api;
    std::shared_ptr<qm::testing::RecordingUiEvents> events =
        std::make_shared<qm::testing::RecordingUiEvents>();
    std::shared_ptr<qm::testing::RecordingNotifier> notifier =
        std::make_shared<qm::testing::RecordingNotifier>();
    std::shared_ptr<qm::testing::RecordingArming> arming =
        std::make_shared<qm::testing::RecordingArming>();
    std::shared_ptr<AppState> state;
};

// Polls `done` until it holds or `limit` passes; for work the code under test runs in the
// background (IP checks, refresh tasks). No timing is asserted: the limit only ends a hang.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

using qm::testing::LogCapture;

} // namespace qm::test
