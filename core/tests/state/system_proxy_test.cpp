#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <vector>

#include "gated_proxy_control.hpp"
#include "peers/child_process.hpp"
#include "peers/origin_server.hpp"
#include "peers/temp_dir.hpp"
#include "support.hpp"
#include "sysproxy/recovery_run_once.hpp"
#include "util/file.hpp"

namespace qm {
namespace {

class SystemProxy : public test::StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        sign_in();
        fake.with_account([](testing::FakeAccount& a) {
            for (auto& k : a.keys)
                k.current_proxy = "127.0.0.1:9";
        });
    }
    std::optional<RegistryValue> value(const char* name) { return store->value(name); }
    std::optional<std::int64_t> holder() { return *state->lock_system_proxy_key(); }
    std::optional<std::int64_t> saved_holder() {
        return Settings::load(state->data_dir).system_proxy_key;
    }
    Result<KeyStatus, AppError> enable(std::int64_t id) {
        return run(state->enable_system_proxy(id));
    }
};

TEST_F(SystemProxy, OnSetsTheFourRecordsAndOffClearsThem) {
    test::LogCapture log;
    auto status = enable(1); // connects the key first
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(status->connected);
    EXPECT_TRUE(status->system_proxy);
    const auto port = *status->port;
    EXPECT_EQ(value(kProxyEnable), RegistryValue::dword(1));
    EXPECT_EQ(value(kProxyServer), RegistryValue::string(fmt::format("127.0.0.1:{}", port)));
    EXPECT_TRUE(proxy->has_recovery());
    EXPECT_EQ(holder(), 1);
    EXPECT_EQ(saved_holder(), 1);
    EXPECT_EQ(state->settings().last_key_id, 1);
    EXPECT_EQ(arming->run_once(), std::filesystem::path("/opt/quillmark/quillmark"));
    EXPECT_EQ(arming->guardian_spawns(), 1);
    EXPECT_EQ(arming->guardian_args().second, state->data_dir);
    EXPECT_TRUE(log.has("guardian started (pid 4242)"));
    EXPECT_TRUE(log.has(fmt::format("system proxy on → 127.0.0.1:{}", port)));

    // Another key takes over: the first key is told it no longer holds the proxy.
    events->clear();
    auto second = enable(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(holder(), 2);
    EXPECT_EQ(arming->guardian_spawns(), 1); // the first still watches
    // (The connects' IP checks announce themselves too, at any moment: look for the key's own.)
    auto told = [&](std::int64_t id, const char* what) {
        const auto key = fmt::format(R"("keyId":{},)", id);
        for (const auto& p : events->payloads("status-changed"))
            if (p.find(key) != std::string::npos && p.find(what) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(told(1, R"("systemProxy":false)"));
    EXPECT_FALSE(state->key_status(1).system_proxy);
    ASSERT_TRUE(test::eventually(
        [&] { return !state->key_status(1).checking_ip && !state->key_status(2).checking_ip; }));

    events->clear();
    ASSERT_TRUE(run(state->disable_system_proxy()));
    EXPECT_EQ(value(kProxyEnable), RegistryValue::dword(0));
    EXPECT_EQ(value(kProxyServer), RegistryValue::string("proxy.corp.example:8080"));
    EXPECT_FALSE(proxy->has_recovery());
    EXPECT_EQ(holder(), std::nullopt);
    EXPECT_EQ(saved_holder(), std::nullopt);
    EXPECT_EQ(arming->run_once(), std::nullopt);
    EXPECT_TRUE(log.has("system proxy off (restored=true)"));
    EXPECT_TRUE(told(2, R"("systemProxy":false)"));
    EXPECT_FALSE(state->key_status(2).system_proxy);
    EXPECT_TRUE(state->key_status(2).connected); // switching off leaves the port open

    // Off again with nothing held: restores nothing, announces nothing.
    events->clear();
    ASSERT_TRUE(run(state->disable_system_proxy()));
    EXPECT_TRUE(log.has("system proxy off (restored=false)"));
    EXPECT_TRUE(events->events().empty());
}

// Keychain calls may each wait minutes for a person (the sign-in's write, the token, the settings
// page's info, a renewal): four at once stall neither a switch-on nor a connection through a
// key to a named host, which need the blocking pool.
TEST_F(SystemProxy, ASwitchOnAndANamedHostGoThroughWhileFourKeychainCallsWaitForThePerson) {
    std::promise<void> answer;
    std::shared_future<void> person = answer.get_future().share();
    std::vector<std::future<Result<void, Failure>>> asking;
    for (int i = 0; i < 4; ++i)
        asking.push_back(boost::asio::co_spawn(runtime->executor(),
                                               runtime->run_keychain([person] { person.wait(); }),
                                               boost::asio::use_future));
    auto status = enable(1);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(value(kProxyEnable), RegistryValue::dword(1));

    qm::testing::OriginServer origin("127.0.0.1");
    auto fetched = qm::testing::run_command(
        {"curl", "-s", "-m", "20", "-x", fmt::format("http://127.0.0.1:{}", *status->port),
         fmt::format("http://localhost:{}/", origin.port())});
    EXPECT_EQ(fetched.output, "hello from origin");

    answer.set_value();
    for (auto& call : asking)
        EXPECT_TRUE(call.get());
}

TEST_F(SystemProxy, AFailingApplyChangesNothingAndTakesItsLogonEntryBack) {
    ASSERT_TRUE(run(state->connect_key(1, std::nullopt, std::nullopt, false)));
    store->fail_change(1);
    auto status = enable(1);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, "systemProxy");
    EXPECT_EQ(holder(), std::nullopt);
    EXPECT_EQ(saved_holder(), std::nullopt);
    // Armed before the apply; nothing is left for the entry to restore.
    EXPECT_EQ(arming->run_once_writes(), 1);
    EXPECT_EQ(arming->run_once(), std::nullopt);
    EXPECT_EQ(arming->guardian_spawns(), 1);
    EXPECT_EQ(value(kProxyEnable), RegistryValue::dword(0));
}

// A crash may come at any moment of the apply: by the time it starts, the guardian watches and
// the logon entry is written.
class SwitchOnArming : public SystemProxy {
protected:
    void SetUp() override {
        gated = std::make_shared<testing::GatedProxyControl>(proxy);
        control = gated;
        SystemProxy::SetUp();
    }
    std::shared_ptr<testing::GatedProxyControl> gated;
};

TEST_F(SwitchOnArming, BothSafetyNetsAreInPlaceBeforeTheSettingIsTouched) {
    ASSERT_TRUE(run(state->connect_key(1, std::nullopt, std::nullopt, false)));
    gated->hold(testing::GatedProxyControl::Step::Apply);
    auto on = boost::asio::co_spawn(runtime->executor(), state->enable_system_proxy(1),
                                    boost::asio::use_future);
    ASSERT_TRUE(gated->wait_until_held());
    EXPECT_EQ(arming->run_once(), std::filesystem::path("/opt/quillmark/quillmark"));
    EXPECT_EQ(arming->guardian_spawns(), 1);
    EXPECT_EQ(value(kProxyEnable), RegistryValue::dword(0));
    EXPECT_FALSE(proxy->has_recovery());
    gated->release();
    ASSERT_TRUE(on.get());
    EXPECT_EQ(value(kProxyEnable), RegistryValue::dword(1));
    EXPECT_EQ(arming->guardian_spawns(), 1);
}

TEST_F(SystemProxy, AFailingApplyWhileAnotherKeyHeldItClearsThatKey) {
    ASSERT_TRUE(enable(1));
    store->fail_change(1); // the apply fails and its rollback gives the user's setting back
    auto status = enable(2);
    ASSERT_FALSE(status);
    // Only the apply's first write fails, so the rollback's writes all go through.
    ASSERT_FALSE(proxy->has_recovery()) << "the rollback did not give the user's setting back";
    EXPECT_EQ(value(kProxyEnable), RegistryValue::dword(0));
    EXPECT_EQ(value(kProxyServer), RegistryValue::string("proxy.corp.example:8080"));
    EXPECT_EQ(holder(), std::nullopt);
    EXPECT_EQ(saved_holder(), std::nullopt);
    EXPECT_FALSE(state->key_status(1).system_proxy);
}

TEST_F(SystemProxy, AFailingRestoreKeepsTheHolder) {
    ASSERT_TRUE(enable(1));
    store->fail_change(1, true);
    auto off = run(state->disable_system_proxy());
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().kind, "systemProxy");
    EXPECT_EQ(holder(), 1); // the machine may still point at its port
    EXPECT_EQ(saved_holder(), 1);
    EXPECT_TRUE(arming->run_once().has_value());

    // Disconnecting it fails the same way and leaves it running.
    auto disconnected = run(state->disconnect_key(1));
    ASSERT_FALSE(disconnected);
    EXPECT_TRUE(state->key_status(1).connected);

    store->fail_change(0);
    ASSERT_TRUE(run(state->disconnect_key(1)));
    EXPECT_FALSE(state->key_status(1).connected);
    EXPECT_EQ(holder(), std::nullopt);
    EXPECT_FALSE(proxy->has_recovery());
}

TEST_F(SystemProxy, FixInternetSwitchesOffAnotherProgramsLoopbackProxy) {
    ASSERT_TRUE(store->put(kProxyEnable, RegistryValue::dword(1)));
    ASSERT_TRUE(store->put(kProxyServer, RegistryValue::string("127.0.0.1:8888")));
    test::LogCapture log;
    ASSERT_TRUE(run(state->fix_internet()));
    EXPECT_EQ(value(kProxyEnable), RegistryValue::dword(0));
    EXPECT_TRUE(log.has("fix internet done"));
    EXPECT_EQ(arming->run_once_clears(), 1);
}

// Every switch-on is watched: a guardian is started whenever none of ours is left (its start
// failed, or it was killed), and never a second beside one that runs.
TEST_F(SystemProxy, AGuardianIsStartedWheneverNoneIsLeftAndNoneWithoutAnExecutable) {
    arming->fail_spawn(true);
    arming->fail_run_once(true);
    test::LogCapture log;
    ASSERT_TRUE(enable(1));
    EXPECT_TRUE(log.has("guardian spawn failed: no such file"));
    EXPECT_TRUE(
        log.has("RunOnce recovery entry failed: lỗi đọc/ghi file khôi phục: read-only folder"));
    ASSERT_TRUE(run(state->disable_system_proxy()));
    arming->fail_spawn(false);
    ASSERT_TRUE(enable(1));
    EXPECT_EQ(arming->guardian_spawns(), 2);
    ASSERT_TRUE(enable(2));
    EXPECT_EQ(arming->guardian_spawns(), 2);
    arming->end_guardian();
    ASSERT_TRUE(run(state->disable_system_proxy()));
    ASSERT_TRUE(enable(1));
    EXPECT_EQ(arming->guardian_spawns(), 3);

    // Without the executable's path: neither the entry nor the guardian, and the switch works.
    ASSERT_TRUE(run(state->disable_system_proxy()));
    make_state(Settings::defaults());
    arming->set_executable(std::nullopt);
    arming->end_guardian();
    const auto writes = arming->run_once_writes();
    ASSERT_TRUE(enable(1));
    EXPECT_EQ(arming->run_once_writes(), writes);
    EXPECT_EQ(arming->guardian_spawns(), 3);
}

TEST_F(SystemProxy, DisconnectingTheHolderSwitchesOffFirst) {
    ASSERT_TRUE(enable(1));
    ASSERT_TRUE(run(state->disconnect_key(1)));
    EXPECT_EQ(holder(), std::nullopt);
    EXPECT_FALSE(proxy->has_recovery());
    EXPECT_EQ(value(kProxyEnable), RegistryValue::dword(0));
}

TEST_F(SystemProxy, ConnectFailureLeavesEverythingAsItWas) {
    fake.script("GET", "/client/key/list-v2",
                testing::FakeReply::json(500, Json{{"message", "Lỗi"}}));
    auto status = enable(1);
    ASSERT_FALSE(status);
    EXPECT_EQ(holder(), std::nullopt);
    EXPECT_FALSE(proxy->has_recovery());
}

// Whatever order an enable and a disconnect of the same key take, the machine never ends up
// pointing at a closed port.
TEST_F(SystemProxy, EnableRacingDisconnect) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(run(state->connect_key(1, std::nullopt, std::nullopt, false)));
        auto on = boost::asio::co_spawn(runtime->executor(), state->enable_system_proxy(1),
                                        boost::asio::use_future);
        auto off = boost::asio::co_spawn(runtime->executor(), state->disconnect_key(1),
                                         boost::asio::use_future);
        (void)on.get();
        ASSERT_TRUE(off.get());
        if (!state->key_status(1).connected) {
            if (holder() == 1) {
                ADD_FAILURE() << "a closed key holds the system proxy";
            }
            if (value(kProxyEnable) == RegistryValue::dword(1)) {
                ADD_FAILURE() << "the machine points at a closed port";
            }
        }
        ASSERT_TRUE(run(state->disable_system_proxy()));
    }
}

TEST(RecoveryEntry, APathWithBlanksAndDollars) {
    testing::TempDir dir;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    auto arming = system_recovery_arming();
    const std::filesystem::path exe = "/opt/my apps/$quill/quillmark";
    ASSERT_TRUE(arming->write_run_once(exe));
    const auto entry = RecoveryRunOnce::for_user().entry_path();
    ASSERT_TRUE(entry.string().starts_with(dir.path().string()));
    auto text = read_file(entry);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Exec=" + recover_exec_line(exe)), std::string::npos) << *text;
    arming->clear_run_once();
    EXPECT_FALSE(std::filesystem::exists(entry));
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace
} // namespace qm
