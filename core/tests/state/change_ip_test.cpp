#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "monitor/monitor.hpp"
#include "support.hpp"

namespace qm {
namespace {
using qm::testing::FakeGate;
using qm::testing::FakeReply;
using test::at;

constexpr const char* kAvailable = "/client/proxy/available";
constexpr const char* kCurrent = "/client/proxy/current";

class ChangeIp : public test::StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        sign_in();
        ASSERT_TRUE(run(state->refresh_keys()));
    }
    // Key 1 of the seeded account running, with the given type and upstream.
    RunningKey& running(std::int64_t id = 1, KeyType type = KeyType::NORMAL,
                        std::optional<std::string> upstream = "127.0.0.1:1000") {
        const std::string proxy_key = state->cached_key(id)->proxy_key;
        auto& rk = run_key(id, type);
        {
            auto lock = state->lock_running();
            rk.proxy_key = proxy_key;
        }
        {
            auto lock = state->lock_running();
            rk.upstream = upstream;
        }
        return rk;
    }
    Result<KeyStatus, AppError> change(std::int64_t id = 1,
                                       std::optional<std::int64_t> province = std::nullopt) {
        return run(state->change_ip(id, province, IpChangeSource::Manual));
    }
    std::optional<UtcTime> can_change_at(std::int64_t id = 1) {
        auto r = state->lock_running();
        return find_running_key(*r, id)->can_change_at;
    }
    static FakeReply answer(Json body) { return FakeReply::json(200, body); }

    // Key 1 running on 127.0.0.1:1000, then a change whose answer is lost after the service moved
    // the key to 127.0.0.1:2000, and its address unreadable from then on.
    RunningKey& lose_a_change() {
        clock->set(SystemClock::instance().now()); // the service's change times are real ones
        fake.with_account([](testing::FakeAccount& a) {
            a.keys[0].current_proxy = "127.0.0.1:1000";
            a.keys[0].last_change.reset();
            a.upstream_pool = {"127.0.0.1:1000", "127.0.0.1:2000"};
        });
        auto& rk = running();
        unreadable->store(true);
        fake.on("GET", kCurrent, [unreadable = unreadable](const testing::RecordedRequest&) {
            return unreadable->load() ? std::optional(FakeReply::json(500, {}))
                                      : std::optional<FakeReply>();
        });
        fake.script("GET", kAvailable, FakeReply::close_without_answer().acting(), 1);
        auto changed = change(1);
        EXPECT_FALSE(changed);
        const std::string told = changed ? std::string() : changed.error().message;
        EXPECT_NE(told.find("chưa đọc lại được"), std::string::npos) << told;
        EXPECT_EQ(fake.account().keys[0].current_proxy, "127.0.0.1:2000");
        return rk;
    }
    // One pass of the monitor at the fixture's clock.
    void pass() {
        run([](std::shared_ptr<AppState> s, UtcTime now) -> boost::asio::awaitable<int> {
            co_await monitor_pass(s, 1, now);
            co_return 0;
        }(state, clock->now()));
    }
    bool reading(const RunningKey& rk) {
        auto lock = state->lock_running();
        return rk.unknown_address && rk.unknown_address->read;
    }
    std::optional<HostPort> forwarder_upstream(const RunningKey& rk) {
        auto lock = state->lock_running();
        return rk.forwarder.upstream();
    }
    KeyView view_of(std::int64_t id) {
        for (auto& view : state->key_views())
            if (view.id == id) return view;
        ADD_FAILURE() << "no row of key " << id;
        return {};
    }

    std::shared_ptr<std::atomic<bool>> unreadable = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ChangeIp, Refusals) {
    EXPECT_EQ(change(1).error(), AppError("notConnected", "Key chưa kết nối."));
    auto& rk = running();
    {
        auto lock = state->lock_running();
        rk.changing = true;
    }
    EXPECT_EQ(change(1).error(), AppError("busy", "Đang đổi IP, vui lòng đợi."));
    {
        auto lock = state->lock_running();
        rk.changing = false;
    }
    {
        auto lock = state->lock_running();
        rk.can_change_at = clock->now().plus(std::chrono::milliseconds(30'400));
    }
    auto early = change(1);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, "rateLimited");
    EXPECT_EQ(early.error().message, "Vui lòng đợi 30 giây nữa để đổi IP.");
    EXPECT_EQ(early.error().retry_after, 30u);
    EXPECT_EQ(fake.count(kAvailable), 0u); // refused without asking
    EXPECT_TRUE(events->events().empty());

    {
        auto lock = state->lock_running();
        rk.can_change_at = clock->now().plus(std::chrono::milliseconds(400));
    }
    fake.script("GET", kAvailable, answer({{"proxy", "127.0.0.2:2000"}}), 1);
    EXPECT_TRUE(change(1));
}

TEST_F(ChangeIp, RateLimitedAnswersMoveTheChangeTime) {
    const UtcTime now = clock->now();
    struct Case {
        const char* name;
        KeyType type;
        Json body;
        std::optional<UtcTime> stored;
        std::optional<UtcTime> expected;
    };
    const std::vector<Case> cases = {
        {"retry after 0: one second",
         KeyType::NORMAL,
         {{"message", "Chậm lại"}, {"retryAfter", 0}},
         std::nullopt,
         now.plus_seconds(1)},
        {"nothing said, VIP_1H",
         KeyType::VIP_1H,
         {{"message", "Chậm lại"}},
         std::nullopt,
         now.plus_seconds(20)},
        {"nothing said, NORMAL",
         KeyType::NORMAL,
         {{"message", "Chậm lại"}},
         std::nullopt,
         now.plus_seconds(60)},
        {"the later of both",
         KeyType::NORMAL,
         {{"retryAfter", 30}, {"canChangeAt", "2026-12-14T12:00:45Z"}},
         std::nullopt,
         now.plus_seconds(45)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_running_keys(*state->lock_running());
        auto& rk = running(1, c.type);
        {
            auto lock = state->lock_running();
            rk.can_change_at = c.stored;
        }
        fake.script("GET", kAvailable, FakeReply::json(429, c.body), 1);
        auto result = change(1);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, "rateLimited");
        EXPECT_EQ(can_change_at(), c.expected);
        EXPECT_FALSE(state->key_status(1).changing);
    }
}

TEST_F(ChangeIp, ARateLimitEarlierThanTheStoredTimeLeavesIt) {
    running();
    const UtcTime now = clock->now();
    fake.script("GET", kAvailable, FakeReply::json(429, {{"retryAfter", 90}}), 1);
    ASSERT_FALSE(change(1));
    ASSERT_EQ(can_change_at(), now.plus_seconds(90));
    // The stored time is ahead; pass it, then a shorter limit must not pull it back.
    clock->set(now.plus_seconds(91));
    {
        auto r = state->lock_running();
        find_running_key(*r, 1)->can_change_at = now.plus_seconds(91);
    }
    fake.script("GET", kAvailable, FakeReply::json(429, {{"canChangeAt", "2026-12-14T12:01:00Z"}}),
                1);
    ASSERT_FALSE(change(1));
    EXPECT_EQ(can_change_at(), now.plus_seconds(91));
}

TEST_F(ChangeIp, SuccessfulAnswers) {
    const UtcTime now = clock->now();
    struct Case {
        const char* name;
        KeyType type;
        Json body;
        std::optional<AppError> error;
        std::optional<std::string> upstream;
        std::optional<UtcTime> can_change_at;
    };
    const std::vector<Case> cases = {
        {"no change time, VIP_1H",
         KeyType::VIP_1H,
         {{"proxy", "127.0.0.9:9"}},
         std::nullopt,
         "127.0.0.9:9",
         now.plus_seconds(20)},
        {"no change time, VIP",
         KeyType::VIP,
         {{"proxy", "127.0.0.9:9"}},
         std::nullopt,
         "127.0.0.9:9",
         now.plus_seconds(60)},
        {"the service's change time, even earlier",
         KeyType::NORMAL,
         {{"proxy", "127.0.0.9:9"}, {"canChangeAt", "2026-12-14T12:00:10+00:00"}},
         std::nullopt,
         "127.0.0.9:9",
         now.plus_seconds(10)},
        {"no proxy, the service's message",
         KeyType::NORMAL,
         {{"proxy", nullptr}, {"message", "Hết IP ở tỉnh này"}},
         AppError("noIp", "Hết IP ở tỉnh này"),
         "127.0.0.1:1000",
         now.plus_seconds(60)},
        {"no proxy, no message", KeyType::NORMAL, Json::object(),
         AppError("noIp", "Hiện chưa có IP trống, vui lòng thử lại sau ít phút."), "127.0.0.1:1000",
         now.plus_seconds(60)},
    };
    // IP checks stay in flight, so that the answers show what the change itself left.
    auto echo = std::make_shared<FakeGate>();
    api->set_ip_echo_sources({fake.base_url() + "/dev/check-ip"});
    fake.script("GET", "/dev/check-ip", FakeReply::json(200, {{"ip", "127.1.1.1"}}).held_by(echo));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_running_keys(*state->lock_running());
        auto& rk = running(1, c.type);
        {
            auto lock = state->lock_running();
            rk.public_ip = "198.51.100.1";
        }
        {
            auto lock = state->lock_running();
            rk.can_change_at = now;
        } // passed: replaced by the answer, even by an earlier time
        fake.script("GET", kAvailable, answer(c.body), 1);
        auto result = change(1);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
            EXPECT_EQ(state->key_status(1).public_ip, "198.51.100.1"); // kept
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->public_ip, std::nullopt);
            EXPECT_TRUE(result->checking_ip);
        }
        EXPECT_EQ(state->key_status(1).upstream, c.upstream);
        EXPECT_EQ(can_change_at(), c.can_change_at);
    }
    echo->release();
}

TEST_F(ChangeIp, TheRequestAndWhatFollowsASuccess) {
    auto& rk = running();
    {
        auto lock = state->lock_running();
        rk.auto_rotate = AutoRotate{120, at("2026-12-14T11:00:00Z")};
    }
    test::LogCapture log;
    fake.script("GET", kAvailable, answer({{"proxy", "127.0.0.7:7"}, {"province", "Huế"}}), 1);
    ASSERT_TRUE(change(1));
    const auto asked = fake.requests_to(kAvailable);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, (std::vector<std::pair<std::string, std::string>>{
                                  {"proxy_key", "PK-NORMAL-7f3a9c21"}, {"province_id", "0"}}));
    EXPECT_TRUE(log.has("key 1 ip changed (Manual)"));
    EXPECT_EQ(state->key_status(1).province, "Huế");
    EXPECT_EQ(state->key_status(1).next_auto_change_at, clock->now().plus_seconds(120));
    // The list is refreshed in the background: "keys-changed", then the key's status. The two
    // are sent one after the other from another thread, so both are waited for.
    auto status_after_keys_changed = [&] {
        const auto all = events->events();
        auto keys_changed =
            std::ranges::find(all, std::string("keys-changed"), &testing::RecordedEvent::name);
        if (keys_changed == all.end() || keys_changed + 1 == all.end()) return std::string();
        return (keys_changed + 1)->name;
    };
    ASSERT_TRUE(test::eventually([&] { return !status_after_keys_changed().empty(); }));
    EXPECT_EQ(status_after_keys_changed(), "status-changed");

    fake.script("GET", kAvailable, FakeReply::json(400, {{"message", "Sai tỉnh"}}), 1);
    clock->advance(std::chrono::seconds(61));
    ASSERT_FALSE(run(state->change_ip(1, 99, IpChangeSource::Dead)));
    EXPECT_TRUE(log.has("key 1 ip change failed: http"));
}

TEST_F(ChangeIp, UpstreamTexts) {
    struct Case {
        const char* proxy;
        std::optional<HostPort> forwarder;
    };
    const std::vector<Case> cases = {
        {"127.1.2.4:8080", HostPort{"127.1.2.4", 8080}},
        {"http://127.1.2.4:8080/", HostPort{"127.1.2.4", 8080}},
        {" HTTP://localhost:3128// ", HostPort{"localhost", 3128}},
        {"Http://127.1.2.4:8080", std::nullopt}, // a mixed-case scheme is not taken off
        {"127.1.2.4", std::nullopt},
        {"127.1.2.4:0", std::nullopt},
        {":8080", std::nullopt},
        {"[::1]:8080", HostPort{"::1", 8080}},
    };
    auto& rk = running(1, KeyType::NORMAL, std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        ProxyInfo info;
        info.proxy = c.proxy;
        state->update_upstream(1, info, std::nullopt);
        auto r = state->lock_running();
        EXPECT_EQ(rk.forwarder.upstream(), c.forwarder);
        EXPECT_EQ(rk.upstream, c.proxy); // kept as the service wrote it
    }
}

TEST_F(ChangeIp, UpdateUpstreamRules) {
    auto& rk = running(1, KeyType::NORMAL, "127.0.0.1:1000");
    auto set = [&](std::optional<std::string> proxy, std::optional<std::string> province,
                   std::optional<std::string> hint) {
        ProxyInfo info;
        info.proxy = std::move(proxy);
        info.province = std::move(province);
        state->update_upstream(1, info, std::move(hint));
    };
    {
        auto lock = state->lock_running();
        rk.public_ip = "127.1.1.1";
    }
    {
        auto lock = state->lock_running();
        rk.handled_failures = 3;
    }
    {
        auto lock = state->lock_running();
        rk.province = "Cũ";
    }
    set("127.0.0.1:1000", std::nullopt, std::nullopt); // the same text
    EXPECT_EQ(rk.public_ip, "127.1.1.1");
    EXPECT_EQ(rk.handled_failures, 3u);
    EXPECT_EQ(rk.province, "Cũ");
    set("127.0.0.1:1000", std::nullopt, "Gợi ý");
    EXPECT_EQ(rk.province, "Gợi ý");
    set("127.0.0.2:1000", std::nullopt, std::nullopt); // another text
    EXPECT_EQ(rk.public_ip, std::nullopt);
    EXPECT_EQ(rk.handled_failures, 0u);
    EXPECT_EQ(rk.province, std::nullopt);
    set("127.0.0.3:1000", "Huế", "Gợi ý");
    EXPECT_EQ(rk.province, "Huế");
    set(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(rk.upstream, std::nullopt);
    EXPECT_EQ(rk.forwarder.upstream(), std::nullopt);
    // A key that does not run: nothing happens.
    state->update_upstream(77, ProxyInfo{}, "x");
}

TEST_F(ChangeIp, AFailedIpCheckShowsTheUpstreamHost) {
    // The echo service fails, once the test has seen the check under way: a failure that came
    // at once could end the check before its start is looked at.
    auto echo = std::make_shared<FakeGate>();
    api->set_ip_echo_sources({fake.base_url() + "/dev/check-ip"});
    fake.script("GET", "/dev/check-ip", FakeReply::json(500, {{"message", "down"}}).held_by(echo));
    running(1, KeyType::NORMAL, "127.1.2.4:8080");
    state->start_ip_check(1);
    EXPECT_TRUE(state->key_status(1).checking_ip);
    echo->release();
    ASSERT_TRUE(test::eventually([&] { return !state->key_status(1).checking_ip; }));
    EXPECT_EQ(state->key_status(1).public_ip, "127.1.2.4");
    // Without an upstream no check starts.
    running(2, KeyType::NORMAL, std::nullopt);
    state->start_ip_check(2);
    EXPECT_FALSE(state->key_status(2).checking_ip);
}

TEST_F(ChangeIp, SetAutoRotate) {
    struct Case {
        const char* name;
        std::int64_t id;
        bool run;
        KeyType type;
        std::optional<std::uint64_t> interval;
        std::optional<std::uint64_t> stored;
    };
    // Seeded keys: 1 NORMAL, 2 VIP, 3 VIP_1H; 50 is not listed.
    const std::vector<Case> cases = {
        {"VIP_1H, 10 s", 3, true, KeyType::VIP_1H, 10, 25},
        {"NORMAL, 10 s", 1, true, KeyType::NORMAL, 10, 65},
        {"zero is the minimum", 2, false, KeyType::VIP, 0, 65},
        {"above the minimum", 2, true, KeyType::VIP, 600, 600},
        {"not listed, not running", 50, false, KeyType::VIP_1H, 30, 65},
        {"none clears", 3, true, KeyType::VIP_1H, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_running_keys(*state->lock_running());
        if (c.run) running(c.id, c.type);
        state->lock_settings()->auto_rotate[key_id_text(c.id)] = 1; // replaced or removed
        const auto status = state->set_auto_rotate(c.id, c.interval);
        EXPECT_EQ(state->settings().auto_rotate_for(c.id), c.stored);
        EXPECT_EQ(Settings::load(state->data_dir).auto_rotate_for(c.id), c.stored);
        if (c.run) {
            EXPECT_EQ(status.auto_rotate_secs, c.stored);
            EXPECT_EQ(status.next_auto_change_at, c.stored
                                                      ? std::optional(clock->now().plus_seconds(
                                                            static_cast<std::int64_t>(*c.stored)))
                                                      : std::nullopt);
        }
        EXPECT_EQ(events->payloads("status-changed").back(), dump_json(to_json(status)));
    }
}

// Races, made deterministic by holding the service's reply at a gate.
TEST_F(ChangeIp, TwoChangesOfOneKey) {
    running();
    auto gate = std::make_shared<FakeGate>();
    fake.script("GET", kAvailable, answer({{"proxy", "127.0.0.5:5"}}).held_by(gate), 1);
    auto first = boost::asio::co_spawn(runtime->executor(),
                                       state->change_ip(1, std::nullopt, IpChangeSource::Manual),
                                       boost::asio::use_future);
    ASSERT_TRUE(gate->wait_until_held(1));
    EXPECT_TRUE(state->key_status(1).changing);
    EXPECT_EQ(change(1).error().kind, "busy");
    gate->release();
    ASSERT_TRUE(first.get());
    EXPECT_FALSE(state->key_status(1).changing);
    EXPECT_EQ(fake.count(kAvailable), 1u);
}

// A change whose answer was lost may have been made: the person is told it is unknown, and the
// key's address is read again from the service, so the row and the forwarder follow what the
// service holds now rather than the address from before.
TEST_F(ChangeIp, ALostAnswerIsUnknownAndTheAddressIsReadAgain) {
    clock->set(SystemClock::instance().now()); // the service's change times are real ones
    enum class Reread { Answers, Fails, Lost };
    struct Case {
        const char* name;
        bool service_acted;
        Reread reread;
    };
    const Case cases[] = {
        {"the service moved the key", true, Reread::Answers},
        {"the service did not act", false, Reread::Answers},
        {"the address cannot be read again", true, Reread::Fails},
        {"the read again is lost too: tried once", true, Reread::Lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_running_keys(*state->lock_running());
        fake.with_account([](testing::FakeAccount& a) {
            a.keys[0].current_proxy = "127.0.0.1:1000";
            a.keys[0].last_change.reset();
        });
        fake.clear_requests();
        auto& rk = running();
        rk.forwarder.set_upstream(HostPort{"127.0.0.1", 1000});
        auto lost = FakeReply::close_without_answer();
        fake.script("GET", kAvailable, c.service_acted ? std::move(lost).acting() : std::move(lost), 1);
        // The read again is held until the test has looked at the key meanwhile.
        auto reread = std::make_shared<FakeGate>();
        fake.on("GET", "/client/proxy/current",
                [reread, mode = c.reread](const testing::RecordedRequest&) {
                    reread->arrive();
                    while (!reread->is_open())
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    reread->leave();
                    switch (mode) {
                    case Reread::Fails:
                        return std::optional(FakeReply::json(500, {}));
                    case Reread::Lost:
                        return std::optional(FakeReply::close_without_answer());
                    case Reread::Answers:
                        break;
                    }
                    return std::optional<FakeReply>();
                });
        const bool reread_fails = c.reread != Reread::Answers;
        auto pending = boost::asio::co_spawn(runtime->executor(),
                                             state->change_ip(1, std::nullopt, IpChangeSource::Manual),
                                             boost::asio::use_future);
        // While the address is read again the key is still changing: no second change goes out.
        ASSERT_TRUE(reread->wait_until_held(1));
        EXPECT_TRUE(state->key_status(1).changing);
        EXPECT_EQ(change(1).error().kind, "busy");
        // Meanwhile nothing goes out through the address from before, nor names it: the service
        // may have taken it away already.
        EXPECT_EQ(forwarder_upstream(rk), std::nullopt);
        EXPECT_EQ(state->key_status(1).upstream, std::nullopt);
        EXPECT_TRUE(state->key_status(1).upstream_unknown);
        EXPECT_EQ(view_of(1).current_ip, std::nullopt);
        reread->release();
        auto changed = pending.get();
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().kind, "network");
        EXPECT_TRUE(changed.error().message.starts_with("Chưa rõ IP đã được đổi chưa")) << changed.error().message;
        EXPECT_EQ(changed.error().message.find("chưa đọc lại được") != std::string::npos,
                  reread_fails);
        EXPECT_EQ(fake.count(kAvailable), 1u);
        // Taken as made for the pace of changes: a change the service made is not asked again
        // before its wait is over.
        EXPECT_GE(state->key_status(1).change_wait_secs, 59u);
        // Read once; libcurl itself sends a read again, once, on a new connection when the kept
        // one closes without an answer.
        EXPECT_LE(fake.count("/client/proxy/current"), c.reread == Reread::Lost ? 2u : 1u);
        const std::string held = fake.account().keys[0].current_proxy;
        // Unread, the address from before is not shown as the key's: the service may have taken
        // it away. The key stays changing until its address is known.
        const auto status = state->key_status(1);
        EXPECT_EQ(status.upstream, reread_fails ? std::nullopt : std::optional(held));
        EXPECT_EQ(status.upstream_unknown, reread_fails);
        EXPECT_EQ(status.changing, reread_fails);
        fake.clear_scripts();
    }
}

// A change whose answer was lost moved the key, and its address cannot be read: the key says its
// address is unknown and relays through no upstream, rather than through one the service took
// away. The monitor asks again, each wait twice the one before up to half a minute, and once the
// service answers the key follows it, as after a change.
TEST_F(ChangeIp, AnAddressLeftUnknownIsAskedForUntilTheServiceAnswers) {
    auto& rk = lose_a_change();
    auto status = state->key_status(1);
    EXPECT_EQ(status.upstream, std::nullopt);
    EXPECT_TRUE(status.upstream_unknown);
    EXPECT_TRUE(status.changing);
    EXPECT_EQ(view_of(1).current_ip, std::nullopt);
    EXPECT_EQ(view_of(1).current_province, std::nullopt);
    EXPECT_EQ(forwarder_upstream(rk), std::nullopt);
    EXPECT_EQ(change(1).error().kind, "busy");

    std::size_t reads = fake.count(kCurrent);
    for (const int wait : {2, 4, 8, 16, 30, 30}) {
        SCOPED_TRACE(wait);
        clock->advance(std::chrono::seconds(wait - 1));
        pass();
        EXPECT_FALSE(reading(rk)) << "not due yet";
        EXPECT_EQ(fake.count(kCurrent), reads);
        clock->advance(std::chrono::seconds(1));
        pass();
        ASSERT_TRUE(
            test::eventually([&] { return fake.count(kCurrent) == reads + 1 && !reading(rk); }));
        ++reads;
        EXPECT_TRUE(state->key_status(1).upstream_unknown);
        EXPECT_TRUE(state->key_status(1).changing);
    }

    unreadable->store(false);
    clock->advance(std::chrono::seconds(30));
    pass();
    ASSERT_TRUE(test::eventually([&] { return !state->key_status(1).changing; }));
    status = state->key_status(1);
    EXPECT_EQ(status.upstream, "127.0.0.1:2000");
    EXPECT_FALSE(status.upstream_unknown);
    EXPECT_EQ(view_of(1).current_ip, "127.0.0.1:2000");
    EXPECT_EQ(forwarder_upstream(rk), (HostPort{"127.0.0.1", 2000}));
    // Known again: asked no more, and the change itself went out once.
    clock->advance(std::chrono::minutes(5));
    pass();
    EXPECT_EQ(fake.count(kCurrent), reads + 1);
    EXPECT_EQ(fake.count(kAvailable), 1u);
}

// Asking stops once the key stops, another sign-in comes, or the address is read another way.
TEST_F(ChangeIp, AskingForAnUnknownAddressStops) {
    struct Case {
        const char* name;
        std::function<void()> then;
    };
    const Case cases[] = {
        {"the key stops", [&] { ASSERT_TRUE(run(state->disconnect_key(1))); }},
        {"another sign-in", [&] { sign_in(); }},
        {"a connect reads the address",
         [&] {
             unreadable->store(false);
             ASSERT_TRUE(run(state->connect_key(1, std::nullopt, std::nullopt, false)));
             unreadable->store(true);
             EXPECT_EQ(state->key_status(1).upstream, "127.0.0.1:2000");
             EXPECT_FALSE(state->key_status(1).changing);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_running_keys(*state->lock_running());
        auto& rk = lose_a_change();
        // Asked for while none of it has happened yet.
        const std::size_t before = fake.count(kCurrent);
        clock->advance(kFirstAddressRead);
        pass();
        ASSERT_TRUE(
            test::eventually([&] { return fake.count(kCurrent) == before + 1 && !reading(rk); }));
        c.then();
        const std::size_t asked = fake.count(kCurrent);
        for (int i = 0; i < 3; ++i) {
            clock->advance(kLongestAddressRead);
            pass();
        }
        run([](std::shared_ptr<AppState> s) -> boost::asio::awaitable<int> {
            co_await s->read_unknown_addresses();
            co_return 0;
        }(state));
        EXPECT_EQ(fake.count(kCurrent), asked);
        fake.clear_scripts();
    }
}

// Scripts and the window look at a key whose address is unknown as often as they like: a look
// joins the read under way or starts one only when none went out for a while, so the service is
// asked at most once per key in that while, whoever looks.
TEST_F(ChangeIp, LooksAtAnUnknownAddressArePaced) {
    lose_a_change();
    auto look = [&](int times) {
        for (int i = 0; i < times; ++i) {
            run([](std::shared_ptr<AppState> s) -> boost::asio::awaitable<int> {
                co_await s->read_unknown_address(1);
                co_return 0;
            }(state));
            run([](std::shared_ptr<AppState> s) -> boost::asio::awaitable<int> {
                co_await s->read_unknown_addresses();
                co_return 0;
            }(state));
        }
    };
    const std::size_t reads = fake.count(kCurrent);
    const struct {
        std::chrono::seconds after;
        std::size_t more;
    } steps[] = {
        {std::chrono::seconds(0), 0}, // the change's own read went out just now
        {std::chrono::seconds(1), 0},
        {std::chrono::seconds(1), 1}, // 2 s after the last: one, for all the looks
        {std::chrono::seconds(1), 1},
        {std::chrono::seconds(2), 2},
    };
    for (const auto& step : steps) {
        clock->advance(step.after);
        look(30);
        EXPECT_EQ(fake.count(kCurrent), reads + step.more) << step.after.count();
    }
    EXPECT_TRUE(state->key_status(1).upstream_unknown);
}

// A look while the address is being read, and the read held by the service, does not wait for
// it: within a few seconds it answers what is known, which names no address from before.
TEST_F(ChangeIp, ALookDuringAHeldReadAnswersWhatIsKnown) {
    clock->set(SystemClock::instance().now());
    fake.with_account([](testing::FakeAccount& a) {
        a.keys[0].current_proxy = "127.0.0.1:1000";
        a.keys[0].last_change.reset();
        a.upstream_pool = {"127.0.0.1:1000", "127.0.0.1:2000"};
    });
    auto& rk = running();
    rk.forwarder.set_upstream(HostPort{"127.0.0.1", 1000});
    auto held = std::make_shared<FakeGate>();
    fake.on("GET", kCurrent, [held](const testing::RecordedRequest&) {
        held->arrive();
        while (!held->is_open())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        held->leave();
        return std::optional<FakeReply>();
    });
    fake.script("GET", kAvailable, FakeReply::close_without_answer().acting(), 1);
    auto pending = boost::asio::co_spawn(runtime->executor(),
                                         state->change_ip(1, std::nullopt, IpChangeSource::Manual),
                                         boost::asio::use_future);
    ASSERT_TRUE(held->wait_until_held(1));
    run([](std::shared_ptr<AppState> s) -> boost::asio::awaitable<int> {
        co_await s->read_unknown_address(1);
        co_return 0;
    }(state));
    EXPECT_EQ(held->held(), 1u) << "answered while the read is still held, and joined it";
    const auto status = state->key_status(1);
    EXPECT_TRUE(status.upstream_unknown);
    EXPECT_EQ(status.upstream, std::nullopt);
    EXPECT_EQ(forwarder_upstream(rk), std::nullopt);

    held->release();
    auto changed = pending.get();
    ASSERT_FALSE(changed);
    EXPECT_EQ(state->key_status(1).upstream, "127.0.0.1:2000");
    EXPECT_EQ(forwarder_upstream(rk), (HostPort{"127.0.0.1", 2000}));
    EXPECT_EQ(fake.count(kCurrent), 1u);
}

// A start that cannot read the key's address leaves the key asking for it, as after a lost
// change, and relaying once the service answers, with nobody asking; a start the service refuses
// is undone. Either way no record names an address the port does not relay through.
TEST_F(ChangeIp, AStartThatCannotReadTheAddress) {
    clock->set(SystemClock::instance().now());
    struct Case {
        const char* name;
        FakeReply reply;
        bool left_running;
    };
    const Case cases[] = {
        {"the service fails", FakeReply::json(500, {}), true},
        {"the service is cut", FakeReply::close_without_answer(), true},
        {"the service refuses the key", FakeReply::json(404, {{"message", "Không tìm thấy key."}}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_running_keys(*state->lock_running());
        fake.with_account(
            [](testing::FakeAccount& a) { a.keys[0].current_proxy = "127.0.0.1:1000"; });
        ASSERT_TRUE(run(state->refresh_keys()));
        fake.with_account(
            [](testing::FakeAccount& a) { a.keys[0].current_proxy = "127.0.0.1:2000"; });
        unreadable->store(true);
        fake.on("GET", kCurrent,
                [unreadable = unreadable, reply = c.reply](const testing::RecordedRequest&) {
                    return unreadable->load() ? std::optional(reply) : std::optional<FakeReply>();
                });
        auto started = run(state->connect_key(1, std::nullopt, std::nullopt, false));
        ASSERT_FALSE(started);
        auto status = state->key_status(1);
        EXPECT_EQ(status.connected, c.left_running);
        EXPECT_EQ(status.upstream, std::nullopt);
        EXPECT_FALSE(status.checking_ip);
        if (!c.left_running) {
            EXPECT_EQ(started.error().message, "Không tìm thấy key.");
            EXPECT_EQ(state->running_port(1), std::nullopt);
            fake.clear_scripts();
            continue;
        }
        EXPECT_TRUE(started.error().message.starts_with("Chưa đọc được địa chỉ của key"))
            << started.error().message;
        EXPECT_TRUE(status.upstream_unknown);
        EXPECT_FALSE(status.changing) << "a change of IP may still be asked for";
        EXPECT_EQ(view_of(1).current_ip, std::nullopt);
        // The machine is not pointed at a port that refuses everything.
        auto on = run(state->enable_system_proxy(1));
        ASSERT_FALSE(on);
        EXPECT_EQ(on.error().kind, "busy");
        EXPECT_EQ(*state->lock_system_proxy_key(), std::nullopt);

        RunningKey* rk = nullptr;
        {
            auto running = state->lock_running();
            rk = find_running_key(*running, 1);
        }
        ASSERT_NE(rk, nullptr);
        unreadable->store(false);
        clock->advance(kFirstAddressRead);
        pass();
        ASSERT_TRUE(test::eventually([&] { return !state->key_status(1).upstream_unknown; }));
        EXPECT_EQ(state->key_status(1).upstream, "127.0.0.1:2000");
        EXPECT_EQ(forwarder_upstream(*rk), (HostPort{"127.0.0.1", 2000}));
        EXPECT_EQ(view_of(1).current_ip, "127.0.0.1:2000");
        fake.clear_scripts();
    }
}

// The auto change waits while the address is unknown, and counts its interval from the moment it
// is known again, so the recovered address is not changed away at once.
TEST_F(ChangeIp, TheAutoChangeWaitsForAnUnknownAddress) {
    auto& rk = lose_a_change();
    {
        auto lock = state->lock_running();
        rk.auto_rotate = AutoRotate{65, clock->now()};
    }
    EXPECT_EQ(state->key_status(1).next_auto_change_at, std::nullopt);
    EXPECT_EQ(state->key_status(1).auto_rotate_secs, 65u);
    clock->advance(std::chrono::minutes(10));
    unreadable->store(false);
    pass();
    ASSERT_TRUE(test::eventually([&] { return !state->key_status(1).upstream_unknown; }));
    const UtcTime known_at = clock->now();
    EXPECT_EQ(state->key_status(1).next_auto_change_at, known_at.plus_seconds(65));
    {
        auto lock = state->lock_running();
        EXPECT_FALSE(is_auto_rotate_due(known_at.plus_seconds(64), rk));
        EXPECT_TRUE(is_auto_rotate_due(known_at.plus_seconds(65), rk));
    }
}

// The key list names each key's address too: one asked for after the address was lost tells it.
// A key stopped meanwhile shows no address until then, not the one it may have lost.
TEST_F(ChangeIp, AKeyListAfterTheLossTellsTheAddress) {
    const struct {
        const char* name;
        bool stop_first;
    } cases[] = {{"running", false}, {"stopped", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_running_keys(*state->lock_running());
        auto& rk = lose_a_change();
        if (c.stop_first) {
            ASSERT_TRUE(run(state->disconnect_key(1)));
            EXPECT_EQ(view_of(1).current_ip, std::nullopt);
        }
        const std::size_t reads = fake.count(kCurrent);
        ASSERT_TRUE(run(state->refresh_keys()));
        EXPECT_EQ(view_of(1).current_ip, "127.0.0.1:2000");
        EXPECT_EQ(fake.count(kCurrent), reads);
        if (!c.stop_first) {
            const auto status = state->key_status(1);
            EXPECT_FALSE(status.upstream_unknown);
            EXPECT_FALSE(status.changing);
            EXPECT_EQ(status.upstream, "127.0.0.1:2000");
            EXPECT_EQ(forwarder_upstream(rk), (HostPort{"127.0.0.1", 2000}));
        }
        fake.clear_scripts();
    }
}

TEST_F(ChangeIp, DisconnectAndReconnectDuringAChange) {
    clock->set(SystemClock::instance().now()); // the service's change times are real ones
    fake.with_account([](testing::FakeAccount& a) { a.keys[0].current_proxy = "127.0.0.1:1000"; });
    ASSERT_TRUE(run(state->connect_key(1, std::nullopt, std::nullopt, false)));
    auto gate = std::make_shared<FakeGate>();
    fake.script("GET", kAvailable, answer({{"proxy", "127.0.0.5:5"}}).held_by(gate), 1);
    auto change = boost::asio::co_spawn(runtime->executor(),
                                        state->change_ip(1, std::nullopt, IpChangeSource::Manual),
                                        boost::asio::use_future);
    ASSERT_TRUE(gate->wait_until_held(1));
    ASSERT_TRUE(run(state->disconnect_key(1)));
    ASSERT_TRUE(run(state->connect_key(1, std::nullopt, std::nullopt, false)));
    gate->release();
    EXPECT_EQ(change.get().error(), AppError("notConnected", "Key đã ngắt kết nối."));
    const auto status = state->key_status(1);
    EXPECT_TRUE(status.connected);
    EXPECT_FALSE(status.changing);
    EXPECT_EQ(status.upstream, "127.0.0.1:1000"); // the new record is left alone
}

TEST_F(ChangeIp, AnIpCheckOutlivedByANewerUpstream) {
    api->set_ip_echo_sources({fake.base_url() + "/dev/check-ip"}); // reached directly: 127.0.0.1
    auto gate = std::make_shared<FakeGate>();
    fake.script("GET", "/dev/check-ip",
                FakeReply::json(200, {{"ip", "198.51.100.1"}}).held_by(gate), 1);
    fake.script("GET", "/dev/check-ip", FakeReply::json(200, {{"ip", "198.51.100.2"}}), 1);
    running(1, KeyType::NORMAL, "127.0.0.1:1000");
    state->start_ip_check(1);
    ASSERT_TRUE(gate->wait_until_held(1));
    ProxyInfo newer;
    newer.proxy = "127.0.0.2:1000";
    state->update_upstream(1, newer, std::nullopt);
    EXPECT_FALSE(state->key_status(1).checking_ip);
    state->start_ip_check(1);
    ASSERT_TRUE(test::eventually([&] { return !state->key_status(1).checking_ip; }));
    EXPECT_EQ(state->key_status(1).public_ip, "198.51.100.2");
    const auto announced = events->payloads("status-changed").size();
    gate->release();
    ASSERT_TRUE(
        test::eventually([&] { return events->payloads("status-changed").size() > announced; }));
    EXPECT_EQ(state->key_status(1).public_ip, "198.51.100.2"); // the old answer was dropped
}

} // namespace
} // namespace qm
