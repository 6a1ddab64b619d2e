#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "monitor/monitor.hpp"
#include "ports_support.hpp"
#include "support.hpp"
#include "util/file.hpp"

namespace qm {
namespace {
using qm::testing::FakeReply;

using test::free_block;
using test::HeldPort;
using test::port_is_free;

class Connect : public test::StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        sign_in();
        clock->set(test::at("2026-12-14T12:00:00Z"));
    }
    Result<KeyStatus, AppError> connect(std::int64_t id, std::optional<std::int64_t> province = {},
                                        bool remember = true) {
        return run(state->connect_key(id, province, std::nullopt, remember));
    }
};

TEST_F(Connect, PortChoiceAndBindFallback) {
    const std::uint16_t start = free_block(8);
    {
        auto s = state->lock_settings();
        s->port_start = start;
        s->ports = {{"20", start}, {"21", static_cast<std::uint16_t>(start + 1)}};
    }
    test::LogCapture log;
    HeldPort held(start + 2);
    auto status = connect(1);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->port, start + 3);
    EXPECT_TRUE(log.has(fmt::format("key 1 port {} busy, using {}", start + 2, start + 3)));
    EXPECT_TRUE(log.has(fmt::format("key 1 connected on port {}", start + 3)));
    // Remembered and saved, with the key as the last one used.
    const Settings saved = Settings::load(state->data_dir);
    EXPECT_EQ(saved.port_for(1), start + 3);
    EXPECT_EQ(saved.last_key_id, 1);

    // A remembered port that is held: the ports after it to the end of the range, then the range
    // from its start. Here the remembered port is the last of the range.
    {
        auto s = state->lock_settings();
        s->port_start = static_cast<std::uint16_t>(start + 4);
        s->ports = {{"2", static_cast<std::uint16_t>(start + 4 + 999)}};
    }
    std::optional<HeldPort> last;
    try {
        last.emplace(start + 4 + 999);
    } catch (const std::exception&) {
        GTEST_SKIP() << "the range's last port is in use";
    }
    auto wrapped = connect(2, std::nullopt, false);
    ASSERT_TRUE(wrapped) << wrapped.error().message;
    EXPECT_EQ(wrapped->port, start + 4);
    EXPECT_EQ(state->settings().last_key_id, 1); // not remembered
}

TEST_F(Connect, PortChoiceWithoutAFreeRememberedSlot) {
    // Every port below the range's end is remembered by other keys: the end itself; and when that
    // is remembered too, the range's start.
    Settings s = Settings::defaults();
    s.port_start = 65530;
    for (std::int64_t id = 100; id < 105; ++id)
        s.ports[key_id_text(id)] = static_cast<std::uint16_t>(65530 + (id - 100));
    *state->lock_settings() = s;
    test::LogCapture log;
    auto status = connect(1);
    ASSERT_TRUE(status) << status.error().message;
    // The range ends at 65535, not 66529: that port is chosen (and used unless another program
    // holds it right now).
    EXPECT_TRUE(status->port == 65535 ||
                log.has(fmt::format("key 1 port 65535 busy, using {}", *status->port)));
}

// Key 2 remembers the block's first port, which another program holds, and key 1 the second: key 2
// must not move onto key 1's port, by hand or when it comes back at start.
TEST_F(Connect, AKeyOffItsBusyPortTakesNoPortAnotherKeyRemembers) {
    const struct {
        const char* road;
        bool at_start;
    } roads[] = {{"connect", false}, {"reconnect on start", true}};
    unsigned from = 0;
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        const std::uint16_t start = free_block(8, from);
        from = start + 500u;
        {
            auto s = state->lock_settings();
            s->port_start = start;
            s->ports = {{"2", start}, {"1", static_cast<std::uint16_t>(start + 1)}};
        }
        HeldPort held(start);
        test::LogCapture log;
        if (road.at_start) {
            run([](std::shared_ptr<AppState> s) -> boost::asio::awaitable<int> {
                co_await reconnect_on_start(s, 2);
                co_return 0;
            }(state));
        } else {
            ASSERT_TRUE(connect(2));
        }
        ASSERT_EQ(state->key_status(2).port, start + 2)
            << fmt::format("{}", fmt::join(log.lines(), "\n"));
        EXPECT_TRUE(log.has(fmt::format("key 2 port {} busy, using {}", start, start + 2)));
        auto first = connect(1);
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(first->port, start + 1);
        const Settings saved = Settings::load(state->data_dir);
        EXPECT_EQ(saved.ports, (std::map<std::string, std::uint16_t>{
                                   {"1", static_cast<std::uint16_t>(start + 1)},
                                   {"2", static_cast<std::uint16_t>(start + 2)}}));
        ASSERT_TRUE(run(state->disconnect_key(2)));
        ASSERT_TRUE(run(state->disconnect_key(1)));
    }
}

// Settings written before may give two keys one port: a key still takes its own remembered port
// first while it is free, and the other, finding it busy, moves to one nobody remembers.
TEST_F(Connect, AKeyTakesItsOwnPortFirstThoughAnotherKeyRemembersItToo) {
    const std::uint16_t start = free_block(8);
    {
        auto s = state->lock_settings();
        s->port_start = start;
        s->ports = {{"1", static_cast<std::uint16_t>(start + 1)},
                    {"2", static_cast<std::uint16_t>(start + 1)}};
    }
    test::LogCapture log;
    auto first = connect(1);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->port, start + 1);
    auto second = connect(2);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->port, start + 2);
    EXPECT_TRUE(log.has(fmt::format("key 2 port {} busy, using {}", start + 1, start + 2)));
}

// When every free port of the range is remembered by some key, one of them is taken, and the log
// names the key that remembers it.
TEST_F(Connect, WithEveryFreePortRememberedTheLogSaysWhose) {
    for (unsigned p = 65530; p <= 65535; ++p)
        if (!port_is_free(static_cast<std::uint16_t>(p)))
            GTEST_SKIP() << "port " << p << " is in use";
    Settings s = Settings::defaults();
    s.port_start = 65530; // the range is 65530..65535
    s.ports["1"] = 65530;
    for (std::int64_t id = 101; id <= 105; ++id)
        s.ports[key_id_text(id)] = static_cast<std::uint16_t>(65430 + id);
    *state->lock_settings() = s;
    HeldPort held(65530);
    test::LogCapture log;
    auto status = connect(1);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->port, 65531);
    EXPECT_TRUE(log.has("key 1 port 65530 busy, using 65531 remembered by key 101"))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
}

TEST_F(Connect, ExpiryDecidesBeforeAnyPortOpens) {
    fake.with_account([](testing::FakeAccount& a) {
        a.keys[0].expired_at = "2026-12-14T19:00:00+07:00"; // exactly now
        a.keys[1].is_active = false;
        a.keys[1].expired_at = "2099-01-01T00:00:00Z";
        a.keys[2].expired_at = "some day";
    });
    const AppError expired("expired", "Key đã hết hạn. Gia hạn key để tiếp tục sử dụng.");
    EXPECT_EQ(connect(1).error(), expired);
    EXPECT_EQ(connect(2).error(), expired);
    EXPECT_TRUE(state->running_key_ids().empty());
    fake.with_account([](testing::FakeAccount& a) { a.keys[2].current_proxy = "127.0.0.1:9"; });
    EXPECT_TRUE(connect(3)); // an unreadable expiry does not stop it
    EXPECT_EQ(connect(404).error().kind, "notFound");
}

TEST_F(Connect, AKeyAlreadyRunningKeepsItsPortAndAsksAgain) {
    auto first = connect(1);
    ASSERT_TRUE(first);
    const auto settings_file = state->data_dir / "settings.json";
    std::filesystem::remove(settings_file);
    const auto asked = fake.count("/client/proxy/current");
    auto again = connect(1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port, first->port);
    EXPECT_EQ(fake.count("/client/proxy/current"), asked + 1);
    EXPECT_FALSE(std::filesystem::exists(settings_file)); // nothing saved
    // A preset forwarder for a running key is dropped: its port closes.
    auto preset = bind_forwarder(runtime->forwarder_executors(), 0, 0);
    ASSERT_TRUE(preset);
    const auto preset_port = preset->port();
    ASSERT_TRUE(run(state->connect_key(1, std::nullopt, std::move(*preset), false)));
    EXPECT_TRUE(test::eventually([&] { return port_is_free(preset_port); }));
}

TEST_F(Connect, AServiceFailureLeavesThePortOpenWithoutUpstream) {
    fake.script("GET", "/client/proxy/current",
                FakeReply::json(500, Json{{"message", "Lỗi máy chủ"}}));
    auto status = connect(1);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, "http");
    const auto now = state->key_status(1);
    EXPECT_TRUE(now.connected);
    EXPECT_EQ(now.upstream, std::nullopt);
    ASSERT_FALSE(events->payloads("status-changed").empty());
    EXPECT_NE(events->payloads("status-changed").back().find(R"("connected":true)"),
              std::string::npos);
}

TEST_F(Connect, AKeyWithoutUpstreamChangesItsIpInTheGivenProvince) {
    fake.with_account([](testing::FakeAccount& a) { a.upstream_pool = {"127.0.0.1:18099"}; });
    auto status = connect(3, 4);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->upstream, "127.0.0.1:18099");
    EXPECT_EQ(status->province, "Hải Phòng");
    const auto asked = fake.requests_to("/client/proxy/available");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, (std::vector<std::pair<std::string, std::string>>{
                                  {"proxy_key", "PK-VIP1H-c19f6e03"}, {"province_id", "4"}}));
}

TEST_F(Connect, RotationFromTheSettingsRaisedToTheMinimum) {
    {
        auto s = state->lock_settings();
        s->auto_rotate = {{"3", 10}, {"1", 300}};
    }
    fake.with_account([](testing::FakeAccount& a) { a.keys[2].current_proxy = "127.0.0.1:9"; });
    ASSERT_TRUE(connect(3));
    ASSERT_TRUE(connect(1));
    EXPECT_EQ(state->key_status(3).auto_rotate_secs, 25u); // VIP_1H minimum
    EXPECT_EQ(state->key_status(1).auto_rotate_secs, 300u);
    EXPECT_EQ(state->key_status(2).auto_rotate_secs, std::nullopt);
}

TEST_F(Connect, DisconnectClosesThePortAndKeepsTheSettings) {
    auto status = connect(1);
    ASSERT_TRUE(status);
    // The connect's IP check announces its end too; let it finish before counting.
    ASSERT_TRUE(test::eventually([&] { return !state->key_status(1).checking_ip; }));
    test::LogCapture log;
    events->clear();
    ASSERT_TRUE(run(state->disconnect_key(1)));
    EXPECT_TRUE(test::eventually([&] { return port_is_free(*status->port); }));
    EXPECT_TRUE(state->running_key_ids().empty());
    EXPECT_EQ(state->settings().port_for(1), status->port);
    // Not running: still logged and announced.
    ASSERT_TRUE(run(state->disconnect_key(1)));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"key 1 disconnected", "key 1 disconnected"}));
    // (The connect's IP check may announce itself in between.)
    const auto announced = events->payloads("status-changed");
    ASSERT_GE(announced.size(), 2u);
    EXPECT_NE(announced.back().find(R"("connected":false)"), std::string::npos);
}

} // namespace
} // namespace qm
