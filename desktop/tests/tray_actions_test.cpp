/*
 * Runs each tray action to completion against a signed-in state whose keys all use a local proxy
 * address. It then checks the running keys, the key holding the system proxy, the saved last key,
 * the notifications and how many times the window callback fired. SetUp refreshes the keys and
 * records the home key, so each test starts with a known home key. Tests that need no home key, or
 * a stale one, overwrite the stored key list themselves.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "app/tray_actions.hpp"
#include "support.hpp"

namespace qm::app {
namespace {

class TrayActions : public qm::test::StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        sign_in();
        // Each key's current_proxy is set before refresh_keys runs, so the refreshed list carries
        // it. The home key is read on the next line with no check, so the refresh must have
        // produced one.
        fake.with_account([](qm::testing::FakeAccount& a) {
            for (auto& k : a.keys)
                k.current_proxy = "127.0.0.1:9";
        });
        ASSERT_TRUE(run(state->refresh_keys()));
        home = *state->home_key_id();
    }
    // The callback counts window shows. A connect that fails, or a toggle with no home key, shows
    // the window; a normal connect or disconnect leaves the count at zero.
    void toggle() {
        run(tray_toggle_key(state, [this] { ++windows_shown; }));
    }
    // Looks the id up in the running-key table while holding its lock. Anything other than null
    // means the key's forwarder is in the table.
    bool running(std::int64_t id) {
        return find_running_key(*state->lock_running(), id) != nullptr;
    }
    std::vector<qm::testing::ShownNotification> shown() { return notifier->shown(); }

    std::int64_t home = 0;
    std::atomic<int> windows_shown{0};
};

// system_proxy_on_connect is left as the fixture has it, so the key runs on its port only and the
// system proxy holder stays empty. The connect also stores the home key as last_key_id.
TEST_F(TrayActions, ToggleConnectsThenDisconnectsTheHomeKey) {
    toggle();
    EXPECT_TRUE(running(home));
    EXPECT_FALSE(*state->lock_system_proxy_key());
    EXPECT_EQ(state->settings().last_key_id, home);
    toggle();
    EXPECT_FALSE(running(home));
    EXPECT_EQ(windows_shown, 0);
    EXPECT_TRUE(shown().empty());
}

// With the setting on, the connect hands the system proxy to the key and keeps a recovery record.
// The disconnect clears both the holder and the record.
TEST_F(TrayActions, ToggleGoesThroughTheSystemProxyWhenTheSettingSaysSo) {
    state->lock_settings()->system_proxy_on_connect = true;
    toggle();
    EXPECT_TRUE(running(home));
    EXPECT_EQ(*state->lock_system_proxy_key(), home);
    EXPECT_TRUE(proxy->has_recovery());
    toggle(); // the disconnect gives the system proxy back first
    EXPECT_FALSE(running(home));
    EXPECT_FALSE(*state->lock_system_proxy_key());
    EXPECT_FALSE(proxy->has_recovery());
}

// The service has no keys, but the cached list still names the home key. The connect therefore
// fails, and it reports this through exactly one notification and one window show.
TEST_F(TrayActions, AFailedConnectNotifiesAndShowsTheWindow) {
    fake.with_account([](qm::testing::FakeAccount& a) { a.keys.clear(); });
    // The cached key is gone from the service: the connect cannot find it.
    ASSERT_TRUE(
        state->store_key_list(state->take_key_list_ticket(),
                              {qm::test::key_item(home, "NORMAL", "2020-01-01T00:00:00Z")}));
    toggle();
    EXPECT_FALSE(running(home));
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(shown()[0].title, "Quillmark");
    EXPECT_FALSE(shown()[0].body.empty());
    EXPECT_EQ(windows_shown, 1);
}

// An empty key list and no last_key_id leave no home key. Toggle then only shows the window, and
// change IP does nothing: it sends no notice and starts no key.
TEST_F(TrayActions, WithoutAHomeKeyToggleOnlyShowsTheWindowAndChangeDoesNothing) {
    ASSERT_TRUE(state->store_key_list(state->take_key_list_ticket(), {}));
    state->lock_settings()->last_key_id.reset();
    ASSERT_FALSE(state->home_key_id());
    toggle();
    EXPECT_EQ(windows_shown, 1);
    run(tray_change_ip(state));
    EXPECT_TRUE(shown().empty());
    EXPECT_TRUE(state->running_key_ids().empty());
}

// The home key exists but is not running, so the change IP action has nothing to act on and
// reports the error as a notification.
TEST_F(TrayActions, ChangeIpOfAKeyNotConnectedNotifiesItsError) {
    run(tray_change_ip(state));
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(shown()[0].title, "Quillmark");
    EXPECT_FALSE(shown()[0].body.empty());
}

// Nothing holds the system proxy here, yet fix internet still reports success with its fixed text.
TEST_F(TrayActions, FixInternetSucceedsEvenWithNothingToFix) {
    run(tray_fix_internet(state));
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(shown()[0], (qm::testing::ShownNotification{
                              "Quillmark", "Đã khôi phục kết nối Internet trực tiếp."}));
}

} // namespace
} // namespace qm::app
