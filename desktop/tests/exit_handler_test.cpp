/*
 * Tests for give_back_on_exit, give_back_after_runtime and window_may_close, run against a
 * signed-in state. In that state every key points at a local proxy and the settings store holds
 * the user's own enabled proxy. The fixture switches the system proxy on for key 1, which puts a
 * loopback port in the store and arms a run-once logon entry. Each test then runs the exit and
 * checks the user's setting, the recovery file, the logon entry, the held key and the running
 * keys. The derived fixture can pause a switch-on at its Apply step, so the exit can race one in
 * flight.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "app/exit_handler.hpp"
#include "gated_proxy_control.hpp"
#include "ports_support.hpp"
#include "support.hpp"

namespace qm::app {
namespace {

class ExitHandler : public qm::test::StateFixture {
protected:
    // Every key of the fake account gets the same current proxy. The store is seeded with an
    // enabled proxy.corp:3128, which every restore check below compares against.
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

// With the proxy held and key 2 also running, one exit must restore the user's server, drop the
// recovery file and the logon entry, release the held key and leave no key running.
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

// Clearing the held key leaves only the recovery file; the exit must still put the user's server
// back from it and then remove it.
TEST_F(ExitHandler, ALeftoverRecoveryFileIsRestoredWithoutAHolder) {
    ASSERT_NO_FATAL_FAILURE(hold_system_proxy());
    *state->lock_system_proxy_key() = std::nullopt; // as if the holder were already gone
    give_back_on_exit(*state);
    EXPECT_EQ(store->value(kProxyServer), RegistryValue::string("proxy.corp:3128"));
    EXPECT_FALSE(proxy->has_recovery());
}

TEST_F(ExitHandler, AFailedRestoreKeepsTheLogonEntryAndStillStopsTheKeys) {
    ASSERT_NO_FATAL_FAILURE(hold_system_proxy());
    // The store is set to fail its change during the exit, and the failure is lifted before the
    // checks. Since the setting was not put back, the recovery file and the logon entry must stay
    // for a later logon, while the keys still stop.
    store->fail_change(1, true);
    give_back_on_exit(*state);
    store->fail_change(0);
    EXPECT_TRUE(proxy->has_recovery());
    EXPECT_TRUE(arming->run_once()); // the next logon still gives the setting back
    EXPECT_TRUE(state->running_key_ids().empty());
}

// Only a logon entry exists and no proxy is held: the exit removes the entry but writes nothing to
// the store, as the zero notification count shows.
TEST_F(ExitHandler, NothingHeldNothingRestoredTheEntryStillGoes) {
    ASSERT_TRUE(arming->write_run_once("/opt/quillmark/quillmark"));
    give_back_on_exit(*state);
    EXPECT_EQ(store->value(kProxyServer), RegistryValue::string("proxy.corp:3128"));
    EXPECT_EQ(store->notifications(), 0);
    EXPECT_FALSE(arming->run_once());
}

// window_may_close is false for a null state and under default settings, and true only once
// close_to_tray is turned off.
TEST_F(ExitHandler, TheWindowClosesOnlyWithCloseToTrayOff) {
    EXPECT_FALSE(window_may_close(nullptr));
    EXPECT_FALSE(window_may_close(state.get()));
    state->lock_settings()->close_to_tray = false;
    EXPECT_TRUE(window_may_close(state.get()));
}

// The exit against a switch-on under way, held where it applies the setting: the machine ends on
// the user's own setting with no recovery file, no logon entry and no port left.
class ExitAgainstSwitchOn : public ExitHandler {
protected:
    // The gate wraps proxy and is assigned to control before the base SetUp runs. Key 1 is then
    // connected, and its port is kept so the final check can see that it was freed.
    void SetUp() override {
        gated = std::make_shared<qm::testing::GatedProxyControl>(proxy);
        control = gated;
        ExitHandler::SetUp();
        ASSERT_TRUE(run(state->connect_key(1, std::nullopt, std::nullopt, false)));
        port = *state->running_port(1);
    }
    // Starts a switch-on for key 1 on the runtime's executor, held at Apply. It returns only once
    // the gate reports the hold; the future yields the switch-on's result after release.
    std::future<Result<KeyStatus, AppError>> switch_on_held() {
        gated->hold(qm::testing::GatedProxyControl::Step::Apply);
        auto on = boost::asio::co_spawn(runtime->executor(), state->enable_system_proxy(1),
                                        boost::asio::use_future);
        EXPECT_TRUE(gated->wait_until_held());
        return on;
    }
    void expect_setting_given_back() {
        EXPECT_EQ(store->value(kProxyServer), RegistryValue::string("proxy.corp:3128"));
        EXPECT_EQ(store->value(kProxyEnable), RegistryValue::dword(1));
        EXPECT_FALSE(proxy->has_recovery());
        EXPECT_FALSE(*state->lock_system_proxy_key());
        EXPECT_FALSE(arming->run_once());
    }
    // Besides the setting, every key must be stopped and the connected port must become free; the
    // port is polled with eventually rather than checked once.
    void expect_all_given_back() {
        expect_setting_given_back();
        EXPECT_TRUE(state->running_key_ids().empty());
        EXPECT_TRUE(qm::test::eventually([&] { return qm::test::port_is_free(port); }));
    }
    std::shared_ptr<qm::testing::GatedProxyControl> gated;
    std::uint16_t port = 0;
};

// The exit runs on its own thread while the switch-on is held. The test waits until switching has
// ended and something waits on the proxy switch lock, and only then releases the gate. The exit
// therefore finishes after the switch-on, and must still give everything back.
TEST_F(ExitAgainstSwitchOn, TheExitWaitsForASwitchOnInFlight) {
    auto on = switch_on_held();
    std::thread exit([&] { give_back_on_exit(*state); });
    ASSERT_TRUE(qm::test::eventually([&] {
        return state->system_proxy_switching_ended() && state->proxy_switch_lock().waiting() > 0;
    }));
    gated->release();
    exit.join();
    (void)on.get();
    expect_all_given_back();
}

// A switch-on that outlasts the exit's wait finishes while the runtime stops, with nothing left
// to look at the port: what it leaves is given back once the runtime has stopped.
TEST_F(ExitAgainstSwitchOn, ASwitchOnOutlastingTheWaitIsUndoneAfterTheRuntimeStops) {
    auto on = switch_on_held();
    std::thread exit([&] {
        // A zero wait makes the exit stop waiting at once. The gate is released only after the
        // runtime reports stopped, so give_back_after_runtime has to undo what the switch-on
        // leaves.
        give_back_on_exit(*state, std::chrono::milliseconds(0));
        runtime->stop();
        give_back_after_runtime(*state);
    });
    ASSERT_TRUE(qm::test::eventually([&] { return runtime->stopped(); }));
    gated->release();
    exit.join();
    expect_all_given_back();
}

// After the exit, a switch-on is refused with the notConnected kind and leaves the user's setting
// untouched.
TEST_F(ExitAgainstSwitchOn, NoSwitchOnAfterTheExit) {
    give_back_on_exit(*state);
    auto on = run(state->enable_system_proxy(1));
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().kind, "notConnected");
    expect_setting_given_back();
}

} // namespace
} // namespace qm::app
