/*
 * Tests the periodic monitor. `monitor_pass(state, number, now)` is run by hand through `pass`,
 * and the pass number picks the periodic work: the expiry scan runs on multiples of 30, and the
 * list refresh on multiples of 300 while signed in. The pure checks `is_auto_rotate_due`,
 * `is_address_read_due`, `may_look_up_address` and `is_unknown_address_dead` are tested on
 * hand-built `RunningKey` values. Upstream failures come from real curl tunnels through a key's
 * port, while the fake service scripts replies for changes, refreshes and address reads. Results
 * are read from notifications, page events, log lines and the holder of the system proxy.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "monitor/monitor.hpp"
#include "peers/child_process.hpp"
#include "peers/connect_proxy.hpp"
#include "peers/net.hpp"
#include "peers/origin_server.hpp"
#include "ports_support.hpp"
#include "support.hpp"

namespace qm {
namespace {
using qm::testing::FakeReply;
using test::at;
using test::key_item;

class Monitor : public test::StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        // Every test here starts signed in; the refresh on pass 300 depends on it.
        sign_in();
    }
    void pass(std::uint64_t number) {
        // Runs one pass to its end on the runtime, with the fake clock read at the call, so clock
        // moves between passes change what a pass sees.
        run([](std::shared_ptr<AppState> s, std::uint64_t n,
               UtcTime now) -> boost::asio::awaitable<int> {
            co_await monitor_pass(s, n, now);
            co_return 0;
        }(state, number, clock->now()));
    }
    // One tunnel through the key's port to a dead target; an upstream that refuses the connection
    // and one that refuses the tunnel fail it alike, and the forwarder counts a failure.
    void fail_once(std::uint16_t port) {
        (void)testing::run_command({"curl", "-s", "-o", "/dev/null", "--noproxy", "", "--max-time",
                                    "10", "--proxy", "http://127.0.0.1:" + std::to_string(port),
                                    "--proxytunnel", "http://127.0.0.2:9/"});
    }
    std::uint32_t failures(std::int64_t id) {
        // Reads the forwarder's count of consecutive failures under `lock_running`; the key must
        // be running, since the lookup result is dereferenced.
        auto r = state->lock_running();
        return find_running_key(*r, id)->forwarder.stats().consecutive_upstream_failures;
    }
};

// A rotation is due only when the key is not changing, has an upstream and a rotation, and its
// interval has passed since the anchor (60 s counts, 59 does not). No `can_change_at` may lie
// ahead; one equal to now allows the change.
TEST(AutoRotateDue, Cases) {
    testing::TempDir dir;
    boost::asio::io_context io;
    const UtcTime now = at("2026-12-14T12:00:00Z");
    struct Case {
        const char* name;
        bool changing;
        std::optional<std::string> upstream;
        std::optional<AutoRotate> rotate;
        std::optional<UtcTime> can_change_at;
        bool due;
    };
    const AutoRotate passed{60, now.minus(std::chrono::seconds(60))};
    const std::vector<Case> cases = {
        {"due", false, "u:1", passed, std::nullopt, true},
        {"changing", true, "u:1", passed, std::nullopt, false},
        {"no upstream", false, std::nullopt, passed, std::nullopt, false},
        {"no rotation", false, "u:1", std::nullopt, std::nullopt, false},
        {"not yet", false, "u:1", AutoRotate{60, now.minus(std::chrono::seconds(59))}, std::nullopt,
         false},
        {"held back by the service", false, "u:1", passed, now.plus_seconds(1), false},
        {"the service allows it now", false, "u:1", passed, now, true},
    };
    for (const auto& c : cases) {
        // A forwarder bound on port 0 is needed only to build a `RunningKey`; the io_context is
        // never run.
        auto bound = bind_forwarder({io.get_executor(), io.get_executor(), {}}, 0, 0);
        ASSERT_TRUE(bound);
        RunningKey key("pk", KeyType::NORMAL, std::move(*bound));
        key.changing = c.changing;
        key.upstream = c.upstream;
        key.auto_rotate = c.rotate;
        key.can_change_at = c.can_change_at;
        EXPECT_EQ(is_auto_rotate_due(now, key), c.due) << c.name;
    }
}

TEST(AddressReadDue, Cases) {
    boost::asio::io_context io;
    const UtcTime now = at("2026-12-14T12:00:00Z");
    struct Case {
        const char* name;
        std::optional<UnknownAddress> unknown;
        bool due;  // the monitor's pace
        bool look; // a look may start one
    };
    struct Past {
        std::int64_t due_in_secs;
        std::optional<std::int64_t> last_read_secs_ago;
        bool reading = false;
    };
    // Builds an address lost 90 s ago, with a due time offset from now, the first-read wait, an
    // optional last read and, if asked, a read under way shown by a pending `OnceSignal`.
    auto unknown = [&](Past p) {
        UnknownAddress u{.since = now.minus(std::chrono::seconds(90)),
                         .due = now.plus_seconds(p.due_in_secs),
                         .wait = kFirstAddressRead,
                         .sign_in = 1};
        if (p.last_read_secs_ago)
            u.last_read = now.minus(std::chrono::seconds(*p.last_read_secs_ago));
        if (p.reading) u.read = std::make_shared<OnceSignal>(io.get_executor());
        return u;
    };
    // Pace: due once the due time is reached and no read is under way. A due time 30 s ahead still
    // waits, while one 31 s ahead lies beyond any wait and counts as due. Look: needs no read
    // under way and a last read 2 s or more back, never made, or later than now; a read 0 or 1 s
    // ago blocks it, even when the pace is due.
    const std::vector<Case> cases = {
        {"the address is known", std::nullopt, false, false},
        {"not yet", unknown({1, 1}), false, false},
        {"due", unknown({0, 2}), true, true},
        {"overdue", unknown({-90, 120}), true, true},
        {"a read is under way", unknown({-1, 3, true}), false, false},
        {"the longest wait ahead", unknown({30, 0}), false, false},
        {"further ahead than any wait: the clock was set back", unknown({31, 0}), true, false},
        {"not due, the last read long ago: a look may ask", unknown({20, 10}), false, true},
        {"never read yet", unknown({0, std::nullopt}), true, true},
        {"the last read later than now: the clock was set back", unknown({1, -3}), false, true},
    };
    for (const auto& c : cases) {
        auto bound = bind_forwarder({io.get_executor(), io.get_executor(), {}}, 0, 0);
        ASSERT_TRUE(bound);
        RunningKey key("pk", KeyType::NORMAL, std::move(*bound));
        key.unknown_address = c.unknown;
        EXPECT_EQ(is_address_read_due(now, key), c.due) << c.name;
        EXPECT_EQ(may_look_up_address(now, key), c.look) << c.name;
    }
}

// An unknown address counts as a dead upstream once it has lasted a few seconds, and once.
TEST(UnknownAddressDead, Cases) {
    boost::asio::io_context io;
    const UtcTime now = at("2026-12-14T12:00:00Z");
    struct Case {
        const char* name;
        std::optional<std::int64_t> unknown_for_secs;
        bool counted;
        bool dead;
    };
    // A loss one second shorter than `kUnknownAddressCountsDead` is not dead, and exactly that
    // long is. `counted_dead` stops a second count, and a loss time later than now counts as dead
    // at once.
    const Case cases[] = {
        {"the address is known", std::nullopt, false, false},
        {"just lost", 0, false, false},
        {"lost a moment ago", kUnknownAddressCountsDead.count() - 1, false, false},
        {"lost long enough", kUnknownAddressCountsDead.count(), false, true},
        {"counted already", 600, true, false},
        {"lost later than now: the clock was set back", -60, false, true},
    };
    for (const auto& c : cases) {
        auto bound = bind_forwarder({io.get_executor(), io.get_executor(), {}}, 0, 0);
        ASSERT_TRUE(bound);
        RunningKey key("pk", KeyType::NORMAL, std::move(*bound));
        if (c.unknown_for_secs)
            key.unknown_address =
                UnknownAddress{.since = now.minus(std::chrono::seconds(*c.unknown_for_secs)),
                               .due = now,
                               .counted_dead = c.counted};
        EXPECT_EQ(is_unknown_address_dead(now, key), c.dead) << c.name;
    }
}

TEST_F(Monitor, DueRotationsRunAsTasksOfTheirOwn) {
    ASSERT_TRUE(run(state->refresh_keys()));
    auto& rk = run_key(1);
    rk.proxy_key = "PK-NORMAL-7f3a9c21";
    rk.upstream = "127.0.0.1:9";
    // A 65 s interval anchored 65 s ago makes the rotation due on the first pass.
    rk.auto_rotate = AutoRotate{65, clock->now().minus(std::chrono::seconds(65))};
    fake.script("GET", "/client/proxy/available", FakeReply::json(200, {{"proxy", "127.0.0.1:8"}}),
                1);
    pass(1);
    // The change runs as its own task, not within the pass, so the test waits for it rather than
    // checking when `pass` returns.
    ASSERT_TRUE(test::eventually([&] { return state->key_status(1).upstream == "127.0.0.1:8"; }));
    EXPECT_EQ(fake.count("/client/proxy/available"), 1u);

    // A failing rotation is logged with its kind and tried again on a later pass.
    test::LogCapture log("monitor");
    // Moves the clock far enough that a rotation is due again on pass 2, where the scripted 500
    // makes it fail.
    clock->advance(std::chrono::seconds(120));
    fake.script("GET", "/client/proxy/available", FakeReply::json(500, {{"message", "Lỗi"}}), 1);
    pass(2);
    EXPECT_TRUE(test::eventually([&] { return log.has("auto change for key 1 skipped: http"); }));
}

// The key's upstream is a loopback port that refuses; requests through the key's port fail.
TEST_F(Monitor, DeadUpstreamIsReportedAtThreeAndAgainAfterThreeMore) {
    testing::ConnectProxy upstream({.refusing = true});
    const std::uint16_t dead_port = upstream.port();
    set_keys({key_item(1)});
    auto& rk = run_key(1);
    rk.upstream = fmt::format("127.0.0.1:{}", dead_port);
    rk.forwarder.set_upstream(HostPort{"127.0.0.1", dead_port});
    test::LogCapture log("monitor");
    auto unhealthy = [&] { return events->payloads("ip-unhealthy").size(); };

    // Each tunnel through the key's port adds one failure. Reports come at the third and sixth
    // consecutive failure, 0, 0, 1, 1, 1, 2, each with the key id as payload and each logged.
    const std::uint16_t port = port_of(1);
    for (int i = 1; i <= 6; ++i) {
        fail_once(port);
        ASSERT_EQ(failures(1), static_cast<std::uint32_t>(i));
        pass(static_cast<std::uint64_t>(i));
        EXPECT_EQ(unhealthy(), i < 3 ? 0u : i < 6 ? 1u : 2u) << i << " failures";
    }
    EXPECT_EQ(events->payloads("ip-unhealthy")[0], "1");
    EXPECT_EQ(std::ranges::count(log.lines(), std::string("key 1: upstream not responding")), 2);

    // A success between two runs of failures: the next run is reported at three again. The
    // upstream comes alive on the same port; the later failures are its refusals of a dead target.
    testing::OriginServer origin;
    // The upstream now listens on the same port; one good tunnel resets the count to 0, so three
    // more failures bring a third report.
    upstream.listen();
    EXPECT_EQ(testing::run_command({"curl", "-s", "--noproxy", "", "--max-time", "10", "--proxy",
                                    "http://127.0.0.1:" + std::to_string(port), "--proxytunnel",
                                    origin.url("/")})
                  .output,
              "hello from origin");
    EXPECT_EQ(failures(1), 0u);
    for (int i = 1; i <= 3; ++i) {
        fail_once(port);
        pass(10 + static_cast<std::uint64_t>(i));
    }
    EXPECT_EQ(unhealthy(), 3u);
}

TEST_F(Monitor, WhatIsDoneForADeadKey) {
    fake.with_account([](testing::FakeAccount& a) {
        for (auto& k : a.keys)
            k.current_proxy = "127.0.0.1:9";
    });
    clock->set(SystemClock::instance().now());
    ASSERT_TRUE(run(state->refresh_keys()));
    // Three failed tunnels through the running port are enough for the next pass to treat the key
    // as dead.
    auto kill = [&](std::int64_t id) {
        const std::uint16_t port = *state->running_port(id);
        for (int i = 0; i < 3; ++i)
            fail_once(port);
    };

    // Changing IP on its own, when allowed.
    state->lock_settings()->auto_change_on_dead = true;
    ASSERT_TRUE(run(state->connect_key(1, std::nullopt, std::nullopt, false)));
    {
        auto r = state->lock_running();
        find_running_key(*r, 1)->can_change_at.reset();
    }
    fake.script("GET", "/client/proxy/available", FakeReply::json(200, {{"proxy", "127.0.0.1:7"}}),
                1);
    kill(1);
    pass(1);
    EXPECT_EQ(state->key_status(1).upstream, "127.0.0.1:7");
    EXPECT_EQ(notifier->shown().back(),
              (testing::ShownNotification{
                  "Đã tự đổi IP", "IP cũ không phản hồi nên Quillmark đã đổi sang IP mới."}));

    // Not allowed to change yet and holding the system proxy: the proxy goes off.
    ASSERT_TRUE(run(state->enable_system_proxy(2)));
    {
        auto r = state->lock_running();
        // A change is barred for 60 s, and key 2 holds the system proxy, so the pass turns the
        // proxy off and tells the user. The page gets no ip-unhealthy event.
        find_running_key(*r, 2)->can_change_at = clock->now().plus_seconds(60);
    }
    kill(2);
    pass(2);
    EXPECT_EQ(*state->lock_system_proxy_key(), std::nullopt);
    EXPECT_EQ(notifier->shown().back().title, "Đã tắt proxy hệ thống");
    EXPECT_TRUE(events->payloads("ip-unhealthy").empty());

    // Neither: the page is told.
    ASSERT_TRUE(run(state->connect_key(3, std::nullopt, std::nullopt, false)));
    {
        auto r = state->lock_running();
        // Key 3 can neither change nor give back a proxy, so only the page is told, with its id.
        find_running_key(*r, 3)->can_change_at = clock->now().plus_seconds(60);
    }
    kill(3);
    pass(3);
    EXPECT_EQ(events->payloads("ip-unhealthy"), std::vector<std::string>{"3"});
}

// A key whose address a lost change left unknown refuses everything through its port: holding
// the machine's proxy, it gives the user's own setting back as a dead upstream does, with the
// person told why; without the switch-off the page is told. No change of IP is started, and it
// is handled once however long the outage lasts.
TEST_F(Monitor, AKeyWhoseAddressIsUnknownIsHandledAsDead) {
    struct Case {
        const char* name;
        bool holds_proxy;
        bool disable_on_error;
        bool proxy_given_back;
        bool page_told;
    };
    const Case cases[] = {
        {"holding the machine's proxy", true, true, true, false},
        {"holding it, the switch-off turned off", true, false, false, true},
        {"not holding it", false, true, false, true},
    };
    clock->set(SystemClock::instance().now());
    std::int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses the next key id, so keys from earlier cases stay apart.
        ++id;
        fake.with_account([](testing::FakeAccount& a) {
            for (auto& k : a.keys) {
                k.current_proxy = "127.0.0.1:9";
                k.last_change.reset();
            }
        });
        ASSERT_TRUE(run(state->refresh_keys()));
        state->lock_settings()->disable_proxy_on_error = c.disable_on_error;
        state->lock_settings()->auto_change_on_dead = true;
        if (c.holds_proxy)
            ASSERT_TRUE(run(state->enable_system_proxy(id)));
        else
            ASSERT_TRUE(run(state->connect_key(id, std::nullopt, std::nullopt, false)));
        // Address reads fail and the change request gets no answer, so the manual change fails and
        // leaves the key's address unknown.
        fake.script("GET", "/client/proxy/current", FakeReply::json(500, {}), 100);
        fake.script("GET", "/client/proxy/available", FakeReply::close_without_answer().acting(),
                    1);
        ASSERT_FALSE(run(state->change_ip(id, std::nullopt, IpChangeSource::Manual)));
        ASSERT_TRUE(state->key_status(id).upstream_unknown);
        const std::size_t shown = notifier->shown().size();
        const std::size_t told = events->payloads("ip-unhealthy").size();

        // The first pass comes before `kUnknownAddressCountsDead` has passed, so nothing is done
        // yet.
        pass(1);
        EXPECT_EQ(*state->lock_system_proxy_key(), c.holds_proxy ? std::optional(id) : std::nullopt)
            << "a moment's loss is waited out";
        clock->advance(kUnknownAddressCountsDead);
        pass(2);
        EXPECT_EQ(state->lock_system_proxy_key()->has_value(),
                  c.holds_proxy && !c.proxy_given_back);
        EXPECT_EQ(state->key_status(id).system_proxy, c.holds_proxy && !c.proxy_given_back);
        if (c.proxy_given_back) {
            ASSERT_EQ(notifier->shown().size(), shown + 1);
            EXPECT_EQ(notifier->shown().back(),
                      (testing::ShownNotification{monitor_texts::kProxyOffTitle,
                                                  monitor_texts::kProxyOffUnknownBody}));
        } else {
            EXPECT_EQ(notifier->shown().size(), shown);
        }
        const auto unhealthy = events->payloads("ip-unhealthy");
        EXPECT_EQ(unhealthy.size(), told + (c.page_told ? 1 : 0));
        if (c.page_told) {
            EXPECT_EQ(unhealthy.back(), std::to_string(id));
        }
        // Three more passes, each after the longest read wait, must add no event and no change
        // request.
        for (int i = 0; i < 3; ++i) {
            clock->advance(kLongestAddressRead);
            pass(3);
        }
        EXPECT_EQ(events->payloads("ip-unhealthy").size(), told + (c.page_told ? 1 : 0)) << "once";
        // The count grows across cases by the one failed manual change in each, so it equals the
        // id.
        EXPECT_EQ(fake.count("/client/proxy/available"), static_cast<std::size_t>(id))
            << "no change of IP follows";
        if (c.holds_proxy && !c.proxy_given_back) {
            // Gives the proxy back so the next case starts with none held.
            ASSERT_TRUE(run(state->disable_system_proxy()));
        }
        fake.clear_scripts();
    }
}

TEST_F(Monitor, ExpiryNotices) {
    const UtcTime now = clock->now();
    // Gives an expiry `ms` milliseconds from the start of the test, as RFC 3339 text.
    auto in = [&](std::int64_t ms) { return now.plus(std::chrono::milliseconds(ms)).to_rfc3339(); };
    KeyItem empty_note = key_item(5, "NORMAL", in(60'000));
    empty_note.note = "";
    KeyItem named = key_item(6, "NORMAL", in(3'600'000));
    named.note = "Máy bán hàng";
    // On pass 30, keys 2, 4, 5 and 6 get an expiring notice, while keys 1 and 3 get none. Key 6 is
    // named by its note; key 5's empty note falls back to "Key #5". Key 7 has expired and is
    // running, so it is told and disconnected, and keys 8 (unreadable) and 9 (no expiry) are
    // skipped.
    set_keys({key_item(1, "VIP_1H", in(400'000)), key_item(2, "VIP_1H", in(300'000)),
              key_item(3, "NORMAL", in(3'600'500)), key_item(4, "NORMAL", in(500)), empty_note,
              named, key_item(7, "NORMAL", in(-1000)), key_item(8, "NORMAL", "bad"), key_item(9)});
    run_key(7);
    pass(30);
    EXPECT_EQ(notifier->shown(),
              (std::vector<testing::ShownNotification>{
                  {"Key sắp hết hạn", "Key #2 sẽ hết hạn sau 5 phút."},
                  {"Key sắp hết hạn", "Key #4 sẽ hết hạn sau 0 phút."},
                  {"Key sắp hết hạn", "Key #5 sẽ hết hạn sau 1 phút."},
                  {"Key sắp hết hạn", "Máy bán hàng sẽ hết hạn sau 60 phút."},
                  {"Key đã hết hạn", "Key #7 đã hết hạn. Gia hạn để tiếp tục dùng."}}));
    EXPECT_FALSE(state->running_port(7)); // disconnected
    pass(60);
    // Notices already shown are remembered and not repeated.
    EXPECT_EQ(notifier->shown().size(), 5u); // nothing twice

    // Renewed: a new expiry brings its notices again. Passes not divisible by 30 scan nothing.
    set_keys({key_item(2, "VIP_1H", in(200'000))});
    // Pass 61 is not a multiple of 30, so the renewed expiry is only scanned on pass 90.
    pass(61);
    EXPECT_EQ(notifier->shown().size(), 5u);
    pass(90);
    EXPECT_EQ(notifier->shown().back().body, "Key #2 sẽ hết hạn sau 4 phút.");
}

TEST_F(Monitor, ExpiryWithNoticesOff) {
    state->lock_settings()->notify_expiry = false;
    const UtcTime now = clock->now();
    set_keys({key_item(1, "NORMAL", now.minus(std::chrono::seconds(1)).to_rfc3339())});
    // Key 1 has expired but is not running, so with notices off this pass records nothing.
    pass(30); // nothing runs: nothing at all is done
    EXPECT_TRUE(state->lock_expiry_notices()->empty());
    run_key(1);
    // Now that it runs, the expired key is disconnected and one notice is recorded, though none is
    // shown.
    pass(60);
    EXPECT_TRUE(notifier->shown().empty());
    EXPECT_FALSE(state->running_port(1)); // still disconnected
    EXPECT_EQ(state->lock_expiry_notices()->size(), 1u);
}

TEST_F(Monitor, TheListIsRefreshedEveryThreeHundredPassesWhenSignedIn) {
    pass(299);
    EXPECT_EQ(fake.count("/client/key/list-v2"), 0u);
    // The refresh runs on a pass number divisible by 300 and brings one keys-changed event;
    // without credentials, pass 600 does not fetch.
    pass(300);
    EXPECT_EQ(fake.count("/client/key/list-v2"), 1u);
    EXPECT_EQ(events->payloads("keys-changed").size(), 1u);
    api->clear_credentials();
    pass(600);
    EXPECT_EQ(fake.count("/client/key/list-v2"), 1u);
}

TEST_F(Monitor, ExpiredSessionSignsOutThenTellsThePageAndTheUser) {
    // The watcher runs detached and reacts to the session's events. An expiry signs out:
    // session-changed with false, then session-expired, an emptied key list and one notification.
    boost::asio::co_spawn(runtime->executor(), session_expiry_watcher(state, api->session_events()),
                          boost::asio::detached);
    ASSERT_TRUE(run(state->refresh_keys()));
    api->expire_session();
    ASSERT_TRUE(test::eventually([&] { return !notifier->shown().empty(); }));
    EXPECT_EQ(notifier->shown()[0],
              (testing::ShownNotification{"Phiên đăng nhập đã hết hạn",
                                          "Vui lòng đăng nhập lại để tiếp tục."}));
    const auto all = events->events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], (testing::RecordedEvent{"session-changed", "false"}));
    EXPECT_EQ(all.back(), (testing::RecordedEvent{"session-expired", "null"}));
    EXPECT_TRUE(state->lock_keys()->empty());
}

TEST_F(Monitor, ReconnectOnStartForAnExpiredKey) {
    fake.with_account(
        [](testing::FakeAccount& a) { a.keys[0].expired_at = "2020-01-01T00:00:00Z"; });
    test::LogCapture log("monitor");
    // The list shows key 1 expired, so reconnecting on start is skipped: nothing is recovered and
    // no system proxy is set.
    run([](std::shared_ptr<AppState> s) -> boost::asio::awaitable<int> {
        co_await reconnect_on_start(s, 1);
        co_return 0;
    }(state));
    EXPECT_TRUE(log.has("reconnect on start skipped: expired"));
    EXPECT_FALSE(proxy->has_recovery());
    EXPECT_EQ(*state->lock_system_proxy_key(), std::nullopt);
}

// The scan reads the clock when it runs: a dead-key action that keeps the pass waiting past a
// key's expiry must not leave the key classed as expiring soon.
TEST_F(Monitor, TheExpiryScanTakesTheTimeAfterTheDeadKeyActions) {
    set_keys({key_item(1, "NORMAL", clock->now().plus_seconds(60).to_rfc3339())});
    testing::RefusingPort refusing;
    auto& rk = run_key(1);
    rk.proxy_key = "PK-NORMAL-7f3a9c21";
    rk.upstream = fmt::format("127.0.0.1:{}", refusing.port());
    rk.forwarder.set_upstream(HostPort{"127.0.0.1", refusing.port()});
    state->lock_settings()->auto_change_on_dead = true;
    for (int i = 0; i < 3; ++i)
        fail_once(port_of(1));

    // The gate holds back the reply to the change, so the pass stays stuck in its dead-key action.
    auto gate = std::make_shared<testing::FakeGate>();
    fake.script("GET", "/client/proxy/available",
                FakeReply::json(200, {{"proxy", "127.0.0.1:8"}}).held_by(gate), 1);
    auto passing = boost::asio::co_spawn(
        runtime->executor(),
        [](std::shared_ptr<AppState> s, UtcTime now) -> boost::asio::awaitable<void> {
            co_await monitor_pass(s, 30, now);
        }(state, clock->now()),
        boost::asio::use_future);
    ASSERT_TRUE(gate->wait_until_held(1));
    // While the pass is held, the clock moves 2 minutes, past the key's 60 s expiry. The pass was
    // started with the earlier time, so the expired notice shows that the scan reads the clock
    // again.
    clock->advance(std::chrono::minutes(2));
    gate->release();
    passing.get();

    const auto shown = notifier->shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), (testing::ShownNotification{
                                "Key đã hết hạn", "Key #1 đã hết hạn. Gia hạn để tiếp tục dùng."}));
    EXPECT_FALSE(state->running_port(1)); // disconnected on this pass
}

} // namespace
} // namespace qm
