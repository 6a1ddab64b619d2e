#include <gtest/gtest.h>

#include "app/exit_handler.hpp"
#include "support.hpp"

namespace qm::app {
namespace {

class ExitHandler : public qm::test::StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        sign_in();
        fake.with_account([](qm::testing::FakeAccount& a) {
            for (auto& k : a.keys)
                k.current_proxy = "127.0.0.1:9";
        });
        store->put(kProxyServer, RegistryValue::string("proxy.corp:3128"));
        store->put(kProxyEnable, RegistryValue::dword(1));
    }
    void hold_system_proxy() {
        auto on = run(state->enable_system_proxy(1));
        ASSERT_TRUE(on) << on.error().message;
        ASSERT_EQ(store->value(kProxyServer),
                  RegistryValue::string(fmt::format("127.0.0.1:{}", *on->port)));
        ASSERT_TRUE(arming->run_once());
    }
};

TEST_F(ExitHandler, GivesTheSystemProxyBackDeletesTheEntryAndStopsEveryKey) {
    ASSERT_NO_FATAL_FAILURE(hold_system_proxy());
    run_key(2);
    give_back_on_exit(*state);
    EXPECT_EQ(store->value(kProxyServer), RegistryValue::string("proxy.corp:3128"));
    EXPECT_FALSE(proxy->has_recovery());
    EXPECT_FALSE(arming->run_once());
    EXPECT_FALSE(*state->lock_system_proxy_key());
    EXPECT_TRUE(state->running_key_ids().empty());
}

TEST_F(ExitHandler, ALeftoverRecoveryFileIsRestoredWithoutAHolder) {
    ASSERT_NO_FATAL_FAILURE(hold_system_proxy());
    *state->lock_system_proxy_key() = std::nullopt; // as if the holder were already gone
    give_back_on_exit(*state);
    EXPECT_EQ(store->value(kProxyServer), RegistryValue::string("proxy.corp:3128"));
    EXPECT_FALSE(proxy->has_recovery());
}

TEST_F(ExitHandler, AFailedRestoreKeepsTheLogonEntryAndStillStopsTheKeys) {
    ASSERT_NO_FATAL_FAILURE(hold_system_proxy());
    store->fail_change(1, true);
    give_back_on_exit(*state);
    store->fail_change(0);
    EXPECT_TRUE(proxy->has_recovery());
    EXPECT_TRUE(arming->run_once()); // the next logon still gives the setting back
    EXPECT_TRUE(state->running_key_ids().empty());
}

TEST_F(ExitHandler, NothingHeldNothingRestoredTheEntryStillGoes) {
    ASSERT_TRUE(arming->write_run_once("/opt/quillmark/quillmark"));
    give_back_on_exit(*state);
    EXPECT_EQ(store->value(kProxyServer), RegistryValue::string("proxy.corp:3128"));
    EXPECT_EQ(store->notifications(), 0);
    EXPECT_FALSE(arming->run_once());
}

TEST_F(ExitHandler, TheWindowClosesOnlyWithCloseToTrayOff) {
    EXPECT_FALSE(window_may_close(nullptr));
    EXPECT_FALSE(window_may_close(state.get()));
    state->lock_settings()->close_to_tray = false;
    EXPECT_TRUE(window_may_close(state.get()));
}

} // namespace
} // namespace qm::app
