// The key commands over the real state, real forwarders, the file-backed system-proxy store and
// the fake service; the proxy test through tinyproxy to an echo on another loopback address.
#include <gtest/gtest.h>

#include <atomic>

#include "commands/keys.hpp"
#include "peers/child_process.hpp"
#include "peers/origin_server.hpp"
#include "peers/proxies.hpp"
#include "support.hpp"

namespace qm::commands {
namespace {

using qm::testing::FakeReply;
using qm::testing::OriginResponse;
using qm::testing::OriginServer;
using qm::testing::Tinyproxy;

// Every key in the fake account starts with the same current proxy address, so a connect always
// has an upstream to report; tests that need a working upstream overwrite keys[0] afterwards.
class KeyCommands : public test::StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        sign_in();
        fake.with_account([](auto& a) {
            for (auto& k : a.keys)
                k.current_proxy = "127.0.0.1:9";
        });
    }
    // A connect's IP check drops its flag before it sends its status event: wait for the event
    // itself, or it may land after a later clear.
    bool ip_check_announced(std::int64_t id) {
        // Polls until some status-changed payload for this key carries a non-null publicIp; an
        // event for the key with publicIp still null does not count.
        return test::eventually([&] {
            for (const auto& payload : events->payloads("status-changed")) {
                auto status = parse_json(payload);
                if (status->at("keyId") == id && !status->at("publicIp").is_null()) return true;
            }
            return false;
        });
    }
    // Key ids of the status-changed payloads in arrival order, repeats kept, so a test can count
    // how often a key was announced since the last events->clear().
    std::vector<std::int64_t> status_changes() {
        std::vector<std::int64_t> ids;
        for (const auto& payload : events->payloads("status-changed"))
            ids.push_back(parse_json(payload)->at("keyId").get<std::int64_t>());
        return ids;
    }
};

// Without force an empty cache costs one list request and a filled one none; with force every call
// asks, and a failed forced refresh returns the error rather than the rows already cached.
TEST_F(KeyCommands, KeyRowsFromTheCacheOrAfterARefresh) {
    auto first = run(key_rows(*state, false)); // empty cache: one refresh
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->size(), 3u);
    std::vector<std::string> members;
    // The row's member names are compared in order, so the order in which the command builds a row
    // is part of what this test pins down.
    for (const auto& [name, value] : first->at(0).items())
        members.push_back(name);
    EXPECT_EQ(members,
              (std::vector<std::string>{"id", "keyType", "maskedKey", "isActive", "expiredAt",
                                        "createdAt", "note", "currentIp", "currentProvince", "port",
                                        "connected", "systemProxy"}));
    EXPECT_EQ(fake.count("/client/key/list-v2"), 1u);
    ASSERT_TRUE(run(key_rows(*state, false)));
    EXPECT_EQ(fake.count("/client/key/list-v2"), 1u); // a filled cache is enough
    ASSERT_TRUE(run(key_rows(*state, true)));
    EXPECT_EQ(fake.count("/client/key/list-v2"), 2u);
    fake.script("GET", "/client/key/list-v2", FakeReply::json(503, {{"message", "Bảo trì"}}));
    auto failed = run(key_rows(*state, true));
    ASSERT_FALSE(failed); // even with an older cache
    EXPECT_EQ(failed.error().status, 503);
}

// A change whose answer was lost moved the key, and its address could not be read: the row shows
// no address rather than the one the service took away. Rows read from the cache ask nothing; a
// refresh of the list asks, and the list, naming the key's address, tells it though the read of
// the address alone still fails.
TEST_F(KeyCommands, ARefreshAsksForAnAddressLeftUnknown) {
    clock->set(SystemClock::instance().now()); // the service's change times are real ones
    fake.with_account([](auto& a) { a.upstream_pool = {"127.0.0.1:9", "127.0.0.1:10"}; });
    // Key 1 is connected first, because a change on an unconnected key is refused with
    // notConnected.
    ASSERT_TRUE(run(connect(*state, 1, std::nullopt, false)));
    // The last argument caps how many requests the script answers: here the read of the current
    // address fails for the rest of the test.
    fake.script("GET", "/client/proxy/current", FakeReply::json(500, {}), 100);
    // The change takes effect at the service but its answer never arrives, so the client cannot
    // tell where the key went.
    fake.script("GET", "/client/proxy/available", FakeReply::close_without_answer().acting(), 1);
    ASSERT_FALSE(run(change_ip_now(*state, 1, std::nullopt)));
    auto row_ip = [](const OrderedJson& rows) {
        for (const auto& row : rows)
            if (row.at("id") == 1) return row.at("currentIp");
        return OrderedJson("no row");
    };
    // Taken after the failed change, so the two later comparisons show that neither the cached nor
    // the refreshed rows read the current address again.
    const std::size_t lost = fake.count("/client/proxy/current");
    auto cached = run(key_rows(*state, false));
    ASSERT_TRUE(cached);
    // A JSON null, not the pool's first address that the key had before the change.
    EXPECT_EQ(row_ip(*cached), nullptr);
    EXPECT_EQ(fake.count("/client/proxy/current"), lost);
    EXPECT_TRUE(state->key_status(1).changing);

    // The forced refresh's list names key 1 at the pool's second address; the state takes it from
    // there and drops both the changing and the upstream_unknown marks.
    auto read = run(key_rows(*state, true));
    ASSERT_TRUE(read);
    EXPECT_EQ(row_ip(*read), "127.0.0.1:10");
    EXPECT_EQ(state->key_status(1).upstream, "127.0.0.1:10");
    EXPECT_FALSE(state->key_status(1).upstream_unknown);
    EXPECT_FALSE(state->key_status(1).changing);
    EXPECT_EQ(fake.count("/client/proxy/current"), lost);
}

TEST_F(KeyCommands, ConnectWithTheSystemProxy) {
    // The returned object is the key's status as JSON; the comparison below holds the second
    // connect's answer to that form.
    auto first = run(connect(*state, 1, std::nullopt, true));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->at("systemProxy"), true);
    events->clear();
    auto second = run(connect(*state, 2, std::nullopt, true));
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->at("keyId"), 2);
    EXPECT_EQ(second->at("systemProxy"), true);
    // The previous holder hears that it no longer holds the proxy.
    auto changes = status_changes();
    EXPECT_NE(std::ranges::find(changes, 1), changes.end());
    EXPECT_EQ(dump_json(to_json(state->key_status(2))), dump_json(*second));

    // A store that refuses: the error, and the key's port stays open; nothing for key 2.
    ASSERT_TRUE(ip_check_announced(2));
    events->clear();
    store->fail_change(1, true);
    auto third = run(connect(*state, 3, std::nullopt, true));
    ASSERT_FALSE(third);
    // Set back at once, so the connect further down in this test meets a store that works again.
    store->fail_change(0);
    // The failed call still leaves key 3 connected: only the system proxy part failed.
    EXPECT_TRUE(state->key_status(3).connected);
    changes = status_changes();
    EXPECT_EQ(std::ranges::count(changes, 2), 0);

    // Without the system proxy the connect alone answers.
    auto plain = run(connect(*state, 3, 2, false));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->at("systemProxy"), false);
}

// Each command here answers JSON null on success; the final change on the now-disconnected key 1
// is refused with the notConnected kind.
TEST_F(KeyCommands, SystemProxyOffDisconnectFixAndHelper) {
    ASSERT_TRUE(run(switch_system_proxy(*state, 1)));
    // lock_system_proxy_key returns a guarded holder; dereferencing it gives the optional id of
    // the key that holds the system proxy.
    EXPECT_EQ(*state->lock_system_proxy_key(), 1);
    auto off = run(switch_system_proxy(*state, std::nullopt));
    ASSERT_TRUE(off) << off.error().message;
    EXPECT_TRUE(off->is_null());
    EXPECT_FALSE(*state->lock_system_proxy_key());
    auto gone = run(disconnect(*state, 1));
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->is_null());
    EXPECT_FALSE(state->key_status(1).connected);
    auto fixed = run(fix_connection(*state));
    ASSERT_TRUE(fixed) << fixed.error().message;
    EXPECT_TRUE(fixed->is_null());
    auto helper = run(install_helper(*runtime));
    ASSERT_TRUE(helper);
    EXPECT_TRUE(helper->is_null());
    auto change = run(change_ip_now(*state, 1, std::nullopt));
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().kind, "notConnected");
}

TEST_F(KeyCommands, ConnectedKeysCarryTrafficThroughTheirUpstream) {
    OriginServer origin;
    Tinyproxy upstream;
    fake.with_account(
        [&](auto& a) { a.keys[0].current_proxy = "127.0.0.1:" + std::to_string(upstream.port()); });
    auto status = run(connect(*state, 1, std::nullopt, false));
    ASSERT_TRUE(status) << status.error().message;
    const auto port = status->at("port").get<std::uint16_t>();
    // The empty --noproxy list overrides any NO_PROXY in the environment, which would otherwise
    // send this loopback request around the key's port.
    auto fetched =
        qm::testing::run_command({"curl", "-sS", "--noproxy", "", "--max-time", "15", "--proxy",
                                  "http://127.0.0.1:" + std::to_string(port), origin.url("/")});
    EXPECT_EQ(fetched.output, "hello from origin");
    // The substring shows up in tinyproxy's log for requests it served, showing that the fetch
    // really passed through the upstream.
    EXPECT_NE(upstream.log().find("Request ("), std::string::npos);
}

TEST_F(KeyCommands, TwoConnectsAtOnceAreEachAnswered) {
    auto gate = std::make_shared<qm::testing::FakeGate>();
    // Both connects' reads of the current address are held at the gate; waiting until two are held
    // proves both calls are in flight at once before either gets its answer.
    fake.script("GET", "/client/proxy/current",
                FakeReply::json(200, {{"proxy", "127.0.0.1:9"}}).held_by(gate), 2);
    auto first = boost::asio::co_spawn(runtime->executor(), connect(*state, 1, std::nullopt, false),
                                       boost::asio::use_future);
    auto second = boost::asio::co_spawn(runtime->executor(), connect(*state, 2, 3, false),
                                        boost::asio::use_future);
    ASSERT_TRUE(gate->wait_until_held(2));
    gate->release();
    auto a = first.get(), b = second.get();
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(a->at("keyId"), 1);
    EXPECT_EQ(b->at("keyId"), 2);
    // Concurrent connects must each get a port of their own.
    EXPECT_NE(a->at("port"), b->at("port"));
}

// --- the proxy test --------------------------------------------------------------------------

class ProxyTest : public KeyCommands {
protected:
    // Bind sets tinyproxy's outgoing address, which is the only peer the origin below will answer.
    ProxyTest()
        : upstream(Tinyproxy::Options{.config = {"Bind 127.0.0.3"}}) {}
    // Key 1 is connected with the system proxy and its IP check is awaited before the events are
    // cleared, so each test sees only the events of its own steps.
    void SetUp() override {
        KeyCommands::SetUp();
        fake.with_account([&](auto& a) {
            a.keys[0].current_proxy = "127.0.0.1:" + std::to_string(upstream.port());
            a.public_ip = "203.0.113.7";
        });
        // The IP check through the key's port asks this echo, which reports the address the
        // upstream leaves from.
        api->set_ip_echo_sources({origin.url("/echo")});
        auto status = run(state->connect_key(1, std::nullopt, std::nullopt, true));
        ASSERT_TRUE(status) << status.error().message;
        ASSERT_TRUE(ip_check_announced(1));
        events->clear();
    }
    Result<OrderedJson, AppError> test() { return run(test_proxy(*state, 1)); }

    // The echo answers only the address the upstream leaves from.
    OriginServer origin{"127.0.0.2", [](const qm::testing::OriginRequest& r) {
                            // A request that did not come through the upstream gets 403, so a
                            // direct read can never pass for one through the proxy.
                            if (r.peer_ip != "127.0.0.3")
                                return OriginResponse{.status = 403, .body = "no"};
                            return OriginResponse{.content_type = "application/json",
                                                  .body = R"({"ip":")" + r.peer_ip + R"("})"};
                        }};
    Tinyproxy upstream;
};

TEST_F(ProxyTest, Verdicts) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* expected; // the answer without latencyMs
    };
    const std::vector<Case> cases = {
        {"works", [] {},
         R"({"ok":true,"ip":"127.0.0.3","directIp":"203.0.113.7","message":"Proxy hoạt động tốt."})"},
        {"same address", [&] { fake.with_account([](auto& a) { a.public_ip = "127.0.0.3"; }); },
         R"({"ok":false,"ip":"127.0.0.3","directIp":"127.0.0.3","message":"IP qua proxy trùng IP gốc. Kiểm tra danh sách bỏ qua proxy hoặc thử Đổi IP."})"},
        {"direct check fails",
         [&] {
             // With the direct check failing, directIp is null but the verdict stays good: only a
             // matching address turns it bad.
             fake.script("GET", "/dev/check-ip", FakeReply::json(500, {{"message", "x"}}));
         },
         R"({"ok":true,"ip":"127.0.0.3","directIp":null,"message":"Proxy hoạt động tốt."})"},
        {"letter case differs",
         [&] {
             // The direct check's answer and the account's address differ only in case; directIp
             // reports the check's answer as it came.
             fake.script("GET", "/dev/check-ip", FakeReply::json(200, {{"ip", "FE80::1"}}));
             fake.with_account([&](auto& a) { a.public_ip = "fe80::1"; });
         },
         R"({"ok":true,"ip":"127.0.0.3","directIp":"FE80::1","message":"Proxy hoạt động tốt."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts and the account's address are reset before each case, so one case's arrangement
        // never leaks into the next.
        fake.clear_scripts();
        fake.with_account([](auto& a) { a.public_ip = "203.0.113.7"; });
        events->clear();
        c.arrange();
        auto answer = test();
        ASSERT_TRUE(answer) << answer.error().message;
        ASSERT_TRUE(answer->at("latencyMs").is_number_integer());
        // latencyMs changes from run to run, so only its type is checked and it is dropped before
        // the exact comparison.
        auto without = *answer;
        without.erase("latencyMs");
        EXPECT_EQ(dump_json(without), c.expected);
        EXPECT_EQ(state->key_status(1).public_ip, "127.0.0.3");
        // Every verdict, good or bad, stores the address seen through the proxy and announces key
        // 1 exactly once.
        EXPECT_EQ(status_changes(), std::vector<std::int64_t>{1});
    }
}

TEST_F(ProxyTest, ThroughThePortFails) {
    {
        // The inner block releases the running-keys lock before test() runs.
        auto running = state->lock_running();
        find_running_key(*running, 1)->public_ip = "198.51.100.1";
    }
    // No echo answers through the port; the service's own check answers directly.
    api->set_ip_echo_sources({"http://127.0.0.1:9/nothing"});
    auto answer = test();
    ASSERT_TRUE(answer);
    EXPECT_EQ(
        dump_json(*answer),
        R"({"ok":false,"ip":null,"latencyMs":null,"directIp":"203.0.113.7","message":"Không đi qua được proxy. Hãy Đổi IP hoặc kiểm tra hạn key."})");
    EXPECT_EQ(state->key_status(1).public_ip, "198.51.100.1");
    // A failed pass through the port keeps the previously stored address and emits no event.
    EXPECT_TRUE(events->events().empty());
}

TEST_F(ProxyTest, SlowDirectCheckShowsInTheLatency) {
    fake.script(
        "GET", "/dev/check-ip",
        FakeReply::json(200, {{"ip", "203.0.113.7"}}).after(std::chrono::milliseconds(400)));
    auto answer = test();
    ASSERT_TRUE(answer);
    // The delayed direct check is counted in latencyMs, so it covers at least the 400 ms of that
    // answer.
    EXPECT_GE(answer->at("latencyMs").get<std::int64_t>(), 400);
}

TEST_F(ProxyTest, AKeyThatIsNotRunningIsNotTested) {
    ASSERT_TRUE(run(disconnect(*state, 1)));
    // Requests and the origin's count are noted now, so the checks below show the refused test
    // sent nothing to either.
    fake.clear_requests();
    const auto echoed = origin.requests().size();
    events->clear();
    auto answer = test();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, "notConnected");
    EXPECT_EQ(answer.error().message, "Hãy kết nối key trước khi kiểm tra.");
    EXPECT_EQ(fake.count("/dev/check-ip"), 0u);
    EXPECT_EQ(origin.requests().size(), echoed);
    EXPECT_TRUE(events->events().empty());
}

TEST_F(ProxyTest, AnUpstreamChangedMeanwhileKeepsTheOldAddress) {
    {
        auto running = state->lock_running();
        find_running_key(*running, 1)->public_ip = "198.51.100.1";
    }
    // The direct check waits at the service while the key's upstream is replaced.
    auto gate = std::make_shared<qm::testing::FakeGate>();
    // The direct check is held, so the key's upstream can be replaced while test_proxy is still
    // waiting.
    fake.script("GET", "/dev/check-ip", FakeReply::json(200, {{"ip", "203.0.113.7"}}).held_by(gate),
                1);
    auto pending =
        boost::asio::co_spawn(runtime->executor(), test_proxy(*state, 1), boost::asio::use_future);
    ASSERT_TRUE(gate->wait_until_held(1));
    ProxyInfo other;
    other.proxy = "127.0.0.1:" + std::to_string(upstream.port());
    other.province = "Đà Nẵng";
    {
        auto running = state->lock_running();
        // The new proxy is the same tinyproxy address as before, so the upstream is first set to a
        // different value to make update_upstream a real change.
        find_running_key(*running, 1)->upstream = "replaced";
    }
    state->update_upstream(1, other, std::nullopt);
    gate->release();
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->at("ip"), "127.0.0.3");
    // The measured address is still answered, but it is not stored against the replaced upstream:
    // public_ip ends empty rather than keeping the earlier address.
    EXPECT_EQ(state->key_status(1).public_ip, std::nullopt);
    const auto changes = status_changes();
    EXPECT_NE(std::ranges::find(changes, 1), changes.end());
}

} // namespace
} // namespace qm::commands
