/*
 * Checks how AppState picks the key the tray acts on, which texts it puts on a recording tray, and
 * in what order and shape it sends page events and notifications. Every test builds on
 * StateFixture. Keys come in through set_keys and running keys through run_key with real
 * forwarders. The last key and the system-proxy holder are written directly under the state's
 * locks. Only then is the state asked for home_key_id or refresh_tray, or made to emit. The
 * table-driven tests reset these inputs before each case, because all cases share one state.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"

namespace qm {
namespace {
using test::key_item;
using Texts = qm::testing::RecordingTray::Texts;

// The tray is created with the fixture but reaches the state only when a test calls set_tray_view,
// so a refresh before that call has no view to update.
class Tray : public test::StateFixture {
protected:
    // Records the last texts set on it and counts setter calls; refuse(true) makes each setter
    // fail.
    std::shared_ptr<qm::testing::RecordingTray> tray =
        std::make_shared<qm::testing::RecordingTray>();
};

// The clock stands at 2026-12-14T12:00:00Z.
TEST_F(Tray, HomeKeyChoice) {
    // These dates are read against the manual clock's 2026-12-14T12:00:00Z: past has expired,
    // tomorrow is twelve hours ahead and next_year is about a year ahead.
    const char* past = "2026-12-01T00:00:00Z";
    const char* tomorrow = "2026-12-15T00:00:00Z";
    const char* next_year = "2027-12-14T00:00:00Z";
    // last_key and proxy_key go into settings.last_key_id and the system-proxy holder; expected is
    // home_key_id's answer, which is nullopt when no key is listed.
    struct Case {
        const char* name;
        std::vector<KeyItem> keys;
        std::optional<std::int64_t> last_key;
        std::optional<std::int64_t> proxy_key;
        std::optional<std::int64_t> expected;
    };
    // Example: in "VIP before a later NORMAL", key 2 (VIP, expiring tomorrow) wins over key 1
    // (NORMAL, expiring next year), so class outranks expiry among usable keys; a key with
    // is_active false counts as unusable even when its expiry is in the future.
    const std::vector<Case> cases = {
        {"no key at all", {}, 7, 7, std::nullopt},
        {"the system-proxy key even when expired",
         {key_item(1, "VIP", next_year), key_item(2, "NORMAL", past)},
         1,
         2,
         2},
        {"a system-proxy key not listed counts for nothing",
         {key_item(1, "NORMAL", next_year)},
         std::nullopt,
         99,
         1},
        {"the last key while usable",
         {key_item(1, "VIP", next_year), key_item(2, "NORMAL", tomorrow)},
         2,
         std::nullopt,
         2},
        {"an expired last key gives way to a usable one",
         {key_item(1, "NORMAL", past), key_item(2, "NORMAL", tomorrow)},
         1,
         std::nullopt,
         2},
        {"an expired last key when nothing is usable",
         {key_item(1, "NORMAL", next_year, false), key_item(2, "NORMAL", past)},
         2,
         std::nullopt,
         2},
        {"VIP before a later NORMAL",
         {key_item(1, "NORMAL", next_year), key_item(2, "VIP", tomorrow)},
         std::nullopt,
         std::nullopt,
         2},
        {"VIP_1H is not VIP",
         {key_item(1, "VIP_1H", next_year), key_item(2, "NORMAL", "2028-01-01T00:00:00Z")},
         std::nullopt,
         std::nullopt,
         2},
        {"equal class and expiry: the smaller id",
         {key_item(5, "VIP_1H", tomorrow), key_item(3, "VIP_1H", tomorrow)},
         std::nullopt,
         std::nullopt,
         3},
        {"no expiry beats any expiry",
         {key_item(1, "NORMAL", next_year), key_item(2, "NORMAL", std::nullopt)},
         std::nullopt,
         std::nullopt,
         2},
        {"an unreadable expiry beats any expiry",
         {key_item(1, "NORMAL", next_year), key_item(2, "NORMAL", "soon")},
         std::nullopt,
         std::nullopt,
         2},
        {"a last key not listed is ignored",
         {key_item(1, "NORMAL", past), key_item(2, "NORMAL", "2026-11-01T00:00:00Z")},
         42,
         std::nullopt,
         1},
        {"nothing usable: the latest readable expiry",
         {key_item(1, "NORMAL", "bad", false), key_item(2, "NORMAL", "2026-11-01T00:00:00Z"),
          key_item(3, "NORMAL", past, false)},
         std::nullopt,
         std::nullopt,
         3},
        {"nothing usable and nothing readable: the smaller id",
         {key_item(8, "NORMAL", "bad", false), key_item(4, "VIP", std::nullopt, false)},
         std::nullopt,
         std::nullopt,
         4},
    };
    // Each case writes all three inputs, so nothing left by the previous case decides the answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_keys(c.keys);
        state->lock_settings()->last_key_id = c.last_key;
        *state->lock_system_proxy_key() = c.proxy_key;
        EXPECT_EQ(state->home_key_id(), c.expected);
    }
}

// Texts compare as a whole: the connect label, connect_enabled, a second flag, and the tooltip.
TEST_F(Tray, TextsFollowTheTrayKey) {
    state->set_tray_view(tray);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<Texts()> expected;
    };
    // With no key listed, the connect item is disabled; listing a key that is not running enables
    // it, as the next case expects.
    const Texts idle{"Kết nối", false, false, "Quillmark — Chưa kết nối"};
    const std::vector<Case> cases = {
        {"no key", [] {}, [&] { return idle; }},
        {"tray key not running", [&] { set_keys({key_item(1, "NORMAL")}); },
         [] {
             return Texts{"Kết nối", true, false, "Quillmark — Chưa kết nối"};
         }},
        {"running, system proxy, upstream but no public IP",
         [&] {
             // An upstream without a public IP is shown in parentheses, and holding the system
             // proxy changes the tooltip's second line from the local-port wording.
             set_keys({key_item(1, "NORMAL")});
             run_key(1).upstream = "127.0.0.9:3128";
             *state->lock_system_proxy_key() = 1;
         },
         [&] {
             return Texts{"Ngắt kết nối", true, true,
                          fmt::format("Quillmark — Đã kết nối (127.0.0.9:3128)\ntoàn máy · "
                                      "127.0.0.1:{}",
                                      port_of(1))};
         }},
        {"running, neither IP nor upstream",
         [&] {
             // With neither upstream nor IP, the tooltip shows the IP-pending wording.
             set_keys({key_item(1, "NORMAL")});
             run_key(1);
         },
         [&] {
             return Texts{"Ngắt kết nối", true, true,
                          fmt::format("Quillmark — Đã kết nối (đang lấy IP)\ncổng local · "
                                      "127.0.0.1:{}",
                                      port_of(1))};
         }},
        {"running, its address unknown",
         [&] {
             // An unknown address shows its own wording instead of the IP-pending one.
             set_keys({key_item(1, "NORMAL")});
             run_key(1).unknown_address =
                 UnknownAddress{.since = clock->now(), .due = clock->now()};
         },
         [&] {
             return Texts{"Ngắt kết nối", true, true,
                          fmt::format("Quillmark — Đã kết nối (chưa rõ địa chỉ)\ncổng local · "
                                      "127.0.0.1:{}",
                                      port_of(1))};
         }},
        {"running with a public IP",
         [&] {
             // When both are set, the public IP is shown, not the upstream.
             set_keys({key_item(1, "NORMAL")});
             auto& rk = run_key(1);
             rk.upstream = "127.0.0.9:3128";
             rk.public_ip = "203.0.113.5";
         },
         [&] {
             return Texts{"Ngắt kết nối", true, true,
                          fmt::format("Quillmark — Đã kết nối (203.0.113.5)\ncổng local · "
                                      "127.0.0.1:{}",
                                      port_of(1))};
         }},
        {"another key running, the tray key not",
         [&] {
             // Key 1 is VIP, so it stays the tray key; key 2 running leaves the tray idle-looking
             // but enabled.
             set_keys({key_item(1, "VIP"), key_item(2, "NORMAL")});
             run_key(2);
         },
         [] {
             return Texts{"Kết nối", true, false, "Quillmark — Chưa kết nối"};
         }},
    };
    // Cleared in this order so each arrange starts from no keys, no running forwarders and no
    // holder; expected() is called after arrange because port_of needs the forwarder that arrange
    // bound.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_keys({});
        clear_running_keys(*state->lock_running());
        *state->lock_system_proxy_key() = std::nullopt;
        c.arrange();
        state->refresh_tray();
        EXPECT_EQ(tray->texts(), c.expected());
    }
    // The connected tooltip's exact bytes: em dash, one line feed, middle dot.
    set_keys({key_item(1, "NORMAL")});
    // The loop's last case ran only key 2, so run_key can still add key 1 without its emplace
    // check failing.
    run_key(1).public_ip = "203.0.113.4";
    state->refresh_tray();
    // Spelled as escaped bytes so the comparison pins the UTF-8 encoding rather than the source
    // file's.
    EXPECT_EQ(*tray->texts().tooltip,
              fmt::format("Quillmark \xE2\x80\x94 \xC4\x90\xC3\xA3 k\xE1\xBA\xBFt n\xE1\xBB\x91i "
                          "(203.0.113.4)\nc\xE1\xBB\x95ng local \xC2\xB7 127.0.0.1:{}",
                          port_of(1)));
}

TEST_F(Tray, NothingHappensWithoutATrayAndFailuresAreIgnored) {
    set_keys({key_item(1, "NORMAL")});
    // Without a view this call must simply return.
    state->refresh_tray(); // no tray yet
    state->set_tray_view(tray);
    tray->refuse(true);
    state->refresh_tray();
    // Four calls in one refresh show that a failing setter does not stop the rest.
    EXPECT_EQ(tray->calls(), 4); // every setter tried although each failed
    tray->refuse(false);
    state->refresh_tray();
    // Once the tray accepts calls again, a refresh carries the listed key's state.
    EXPECT_EQ(tray->texts().connect_enabled, true);
}

TEST_F(Tray, StatusChangedReachesThePageAndTheTray) {
    state->set_tray_view(tray);
    set_keys({key_item(3, "VIP_1H", "2027-01-01T00:00:00Z")});
    // One emit must produce exactly one page event and also update the tray, as the checks below
    // show.
    state->emit_status_changed(3);
    ASSERT_EQ(events->events().size(), 1u);
    EXPECT_EQ(events->events()[0].name, "status-changed");
    // The payload is the serialized key_status itself, so the page and key_status cannot disagree.
    EXPECT_EQ(events->events()[0].payload, dump_json(to_json(state->key_status(3))));
    EXPECT_NE(events->events()[0].payload.find(R"("connected":false)"), std::string::npos);
    EXPECT_EQ(tray->texts().connect_label, "Kết nối");
    EXPECT_EQ(tray->texts().connect_enabled, true);
}

// Two senders at once: the IP check's end and a refresh after a change. The one built first is
// held at the page's door; the other, built after the check ended, must not go out before it, or
// the page is left showing the check as running.
TEST_F(Tray, StatusChangedGoesOutInTheOrderItWasBuilt) {
    // The reference into the running map is written only under lock_running, the same lock the
    // emitter reads under.
    auto& rk = run_key(1);
    {
        auto running = state->lock_running();
        rk.checking_ip = true;
    }
    events->hold_next("status-changed");
    std::thread first([&] { state->emit_status_changed(1); });
    // The first status is now built with checkingIp true and held by the recording events.
    ASSERT_TRUE(events->wait_until_held());
    {
        auto running = state->lock_running();
        rk.checking_ip = false;
    }
    // This status is built after the check ended; order is kept only if it waits behind the held
    // one.
    std::thread second([&] { state->emit_status_changed(1); });
    // A bounded look for an overtaking status; none may come while the first is held.
    EXPECT_FALSE(test::eventually([&] { return !events->payloads("status-changed").empty(); },
                                  std::chrono::milliseconds(300)));
    events->release();
    first.join();
    second.join();
    const auto sent = events->payloads("status-changed");
    ASSERT_EQ(sent.size(), 2u);
    // Sent order equals built order: true first, then false.
    EXPECT_NE(sent[0].find(R"("checkingIp":true)"), std::string::npos);
    EXPECT_NE(sent[1].find(R"("checkingIp":false)"), std::string::npos);
}

TEST_F(Tray, EventPayloads) {
    state->emit_session_changed(false);
    state->emit_session_changed(true);
    state->emit_event(events::kKeysChanged);
    state->emit_event(events::kSessionExpired);
    // Payloads are JSON text: a bool, null for an event sent without a value, and the given
    // integer.
    state->emit_event(events::kIpUnhealthy, OrderedJson(-12));
    const std::vector<qm::testing::RecordedEvent> expected = {
        {"session-changed", "false"}, {"session-changed", "true"}, {"keys-changed", "null"},
        {"session-expired", "null"},  {"ip-unhealthy", "-12"},
    };
    EXPECT_EQ(events->events(), expected);
    // Nothing in these emits starts a key.
    EXPECT_TRUE(state->running_key_ids().empty());
}

TEST_F(Tray, FailedNotificationLeavesOnlyADebugRecord) {
    test::LogCapture log;
    state->notify("Tiêu đề", "Nội dung");
    notifier->refuse(true);
    state->notify("Key đã hết hạn", "x");
    // Only the notification sent before refuse was shown; the refused one is dropped.
    EXPECT_EQ(notifier->shown(),
              (std::vector<qm::testing::ShownNotification>{{"Tiêu đề", "Nội dung"}}));
    // The failure leaves exactly this one log line.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"notification failed: notification server unavailable"});
}

} // namespace
} // namespace qm
