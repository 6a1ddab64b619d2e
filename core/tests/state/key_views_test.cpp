/*
 * Checks how the state reports keys. `key_status` builds one key's status from the cached key
 * list, the running-key table, the remembered ports in settings and the holder of the system
 * proxy; the tests compare it as JSON from `to_json` and `dump_json`. `key_views` builds one row
 * per cached key, in list order, from the same sources. The fixture supplies `state`, a fake
 * `clock`, `set_keys` and `run_key`; running keys are changed only while `lock_running` is held,
 * and settings only under `lock_settings`. A separate table checks `usable`, which looks at a
 * key's active flag and its expiry at a given time.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "redact/redact.hpp"
#include "support.hpp"

namespace qm {
namespace {
using test::at;
using test::key_item;

class KeyViews : public test::StateFixture {};

// Serialises a status as the page receives it, so a test can compare the whole text, including
// field order and the null and false defaults.
std::string status_json(KeyStatus s) {
    return dump_json(to_json(s));
}

TEST_F(KeyViews, StatusOfAKeyNeitherCachedNorRunning) {
    // An id found neither in the list nor among running keys still gets a full status: type
    // NORMAL, not connected, every optional value null and a wait of zero.
    EXPECT_EQ(
        status_json(state->key_status(5)),
        R"({"keyId":5,"keyType":"NORMAL","connected":false,"port":null,"upstream":null,)"
        R"("upstreamUnknown":false,"publicIp":null,"checkingIp":false,"province":null,)"
        R"("canChangeAt":null,)"
        R"("changeWaitSecs":0,"changing":false,"autoRotateSecs":null,"nextAutoChangeAt":null,)"
        R"("systemProxy":false,"expiredAt":null,"stats":null})");
}

TEST_F(KeyViews, StatusOfCachedKeysNotRunning) {
    // Key 2 has type text that maps to no KeyType, and key 3 has no type text at all.
    set_keys({key_item(1, "VIP_1H", "2027-01-01T00:00:00.000Z"), key_item(2, "GOLD"),
              key_item(3, std::nullopt)});
    *state->lock_system_proxy_key() = 1;
    {
        auto settings = state->lock_settings();
        // Ports are remembered under the key id written as a string, "1"; `key_views` shows this
        // port, but `key_status` does not.
        settings->ports["1"] = 21007;
    }
    const auto s1 = state->key_status(1);
    EXPECT_EQ(s1.key_type, KeyType::VIP_1H);
    EXPECT_EQ(s1.expired_at, "2027-01-01T00:00:00.000Z");
    EXPECT_FALSE(s1.connected);
    EXPECT_EQ(s1.port, std::nullopt); // a remembered port is not a bound one
    EXPECT_FALSE(s1.system_proxy);    // holds the proxy but does not run
    EXPECT_EQ(state->key_status(2).key_type, KeyType::NORMAL); // unknown text
    EXPECT_EQ(state->key_status(3).key_type, KeyType::NORMAL); // absent

    // Unlike `key_status`, the row for a key that is not running shows the remembered port and
    // that the key holds the system proxy, and it keeps the raw type text "GOLD". An absent type
    // shows as "NORMAL".
    const auto views = state->key_views();
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0].port, 21007);
    EXPECT_TRUE(views[0].system_proxy);
    EXPECT_EQ(views[1].key_type, "GOLD");
    EXPECT_EQ(views[2].key_type, "NORMAL");
}

TEST_F(KeyViews, StatusOfARunningKey) {
    const UtcTime now = clock->now();
    struct Case {
        const char* name;
        std::optional<UtcTime> can_change_at;
        std::optional<AutoRotate> rotate;
        std::uint64_t wait;
        std::optional<UtcTime> next;
    };
    // The wait is cut to whole seconds: 900 ms gives 0, 59 900 ms gives 59, and a time at or
    // before now gives 0. A 65 s rotation anchored 10 s ago is next due at now+55; when the change
    // time now+120 is later, the next automatic change moves to it.
    const std::vector<Case> cases = {
        {"no change time", std::nullopt, std::nullopt, 0, std::nullopt},
        {"0.9 s ahead", now.plus(std::chrono::milliseconds(900)), std::nullopt, 0, std::nullopt},
        {"59.9 s ahead", now.plus(std::chrono::milliseconds(59'900)), std::nullopt, 59,
         std::nullopt},
        {"exactly now", now, std::nullopt, 0, std::nullopt},
        {"passed", now.minus(std::chrono::seconds(5)), std::nullopt, 0, std::nullopt},
        {"rotation counted from its anchor", std::nullopt,
         AutoRotate{65, now.minus(std::chrono::seconds(10))}, 0, now.plus_seconds(55)},
        {"rotation held back by the change time", now.plus_seconds(120),
         AutoRotate{65, now.minus(std::chrono::seconds(10))}, 120, now.plus_seconds(120)},
    };
    set_keys({key_item(9, "VIP", "2027-02-03T04:05:06+07:00")});
    auto& rk = run_key(9, KeyType::VIP);
    // One running key serves every case; its fields are rewritten under `lock_running` before each
    // read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto running = state->lock_running();
            rk.can_change_at = c.can_change_at;
            rk.auto_rotate = c.rotate;
        }
        const auto s = state->key_status(9);
        EXPECT_EQ(s.change_wait_secs, c.wait);
        EXPECT_EQ(s.next_auto_change_at, c.next);
        EXPECT_EQ(s.auto_rotate_secs,
                  c.rotate ? std::optional(c.rotate->interval_secs) : std::nullopt);
    }

    {
        auto running = state->lock_running();
        rk.upstream = "127.1.2.3:8080";
        rk.public_ip = "203.0.113.9";
        rk.province = "Hà Nội";
        rk.checking_ip = true;
        rk.changing = true;
        rk.can_change_at = at("2026-12-14T12:00:30.5Z");
        // The rotation's next time is the anchor 11:58:00 plus 300 s, so 12:03:00. This is later
        // than `can_change_at`, so it stands unchanged.
        rk.auto_rotate = AutoRotate{300, at("2026-12-14T11:58:00Z")};
    }
    *state->lock_system_proxy_key() = 9;
    // Only a running key reports its bound port and stats. `canChangeAt` is printed with
    // milliseconds and a +00:00 offset, while `expiredAt` keeps the list's own text with its
    // +07:00 offset.
    EXPECT_EQ(
        status_json(state->key_status(9)),
        fmt::format(R"({{"keyId":9,"keyType":"VIP","connected":true,"port":{},)"
                    R"("upstream":"127.1.2.3:8080","upstreamUnknown":false,)"
                    R"("publicIp":"203.0.113.9","checkingIp":true,)"
                    R"("province":"Hà Nội","canChangeAt":"2026-12-14T12:00:30.500+00:00",)"
                    R"("changeWaitSecs":30,"changing":true,"autoRotateSecs":300,)"
                    R"("nextAutoChangeAt":"2026-12-14T12:03:00+00:00","systemProxy":true,)"
                    R"("expiredAt":"2027-02-03T04:05:06+07:00","stats":{{"activeConnections":0,)"
                    R"("totalConnections":0,"consecutiveUpstreamFailures":0,"lastError":null}}}})",
                    port_of(9)));
}

TEST_F(KeyViews, RunningKeyTypeIsFixedAtConnect) {
    set_keys({key_item(4, "NORMAL")});
    run_key(4, KeyType::VIP_1H);
    // The type comes from the running entry fixed at connect (VIP_1H), not from the list's
    // "NORMAL".
    EXPECT_EQ(state->key_status(4).key_type, KeyType::VIP_1H);
    // A running key that the list no longer holds still has a status, without expiry.
    run_key(5, KeyType::VIP);
    const auto s = state->key_status(5);
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.expired_at, std::nullopt);
}

TEST_F(KeyViews, KeyViewRows) {
    KeyItem a = key_item(11, "VIP", "2027-01-01T00:00:00Z");
    a.created_at = "2026-10-01T03:00:00.000Z";
    a.note = "nhà";
    a.current_proxy = "127.1.1.1:1000";
    a.current_province = "Huế";
    KeyItem b = key_item(12, std::nullopt);
    b.current_proxy = "127.2.2.2:2000";
    b.current_province = "Đà Nẵng";
    KeyItem c = key_item(13, "NORMAL", std::nullopt, false);
    set_keys({a, b, c});
    {
        auto settings = state->lock_settings();
        settings->ports = {{"12", 21002}, {"13", 21003}};
    }
    // Key 12 was remembered on port 21002, but it runs on a port of its own, which the row must
    // show instead.
    auto& rk = run_key(11, KeyType::VIP);
    run_key(12);
    {
        auto running = state->lock_running();
        // The running upstream takes the place of the list's `currentIp` for key 11.
        rk.upstream = "127.9.9.9:9000"; // running key without a province keeps the list's
    }
    *state->lock_system_proxy_key() = 13;

    const auto views = state->key_views();
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(
        dump_json(to_json(views[0])),
        fmt::format(R"({{"id":11,"keyType":"VIP","maskedKey":"{}","isActive":true,)"
                    R"("expiredAt":"2027-01-01T00:00:00Z","createdAt":"2026-10-01T03:00:00.000Z",)"
                    R"("note":"nhà","currentIp":"127.9.9.9:9000","currentProvince":"Huế",)"
                    R"("port":{},"connected":true,"systemProxy":false}})",
                    mask(a.proxy_key), port_of(11)));
    // Running without an upstream: the list's address; the bound port beats the remembered one.
    EXPECT_EQ(views[1].current_ip, "127.2.2.2:2000");
    EXPECT_EQ(views[1].current_province, "Đà Nẵng");
    EXPECT_EQ(views[1].port, port_of(12));
    EXPECT_EQ(views[1].key_type, "NORMAL");
    // Key 13 is inactive and not running. Its row shows the remembered port 21003 and that it
    // holds the system proxy, though it is not connected.
    EXPECT_EQ(views[2].port, 21003);
    EXPECT_FALSE(views[2].connected);
    EXPECT_TRUE(views[2].system_proxy);
    // Optional fields left unset are written as null rather than left out.
    EXPECT_EQ(dump_json(to_json(views[2]))
                      .find(R"("expiredAt":null,"createdAt":null,"note":null,"currentIp":null)") !=
                  std::string::npos,
              true);
}

// A key is usable only when it is active and not yet expired. An expiry equal to now counts as
// expired (19:00+07:00 is 12:00Z), and an expiry that cannot be read does not block use.
TEST(Usable, Cases) {
    const UtcTime now = at("2026-12-14T12:00:00Z");
    struct Case {
        const char* name;
        KeyItem key;
        bool usable;
    };
    const std::vector<Case> cases = {
        {"active, no expiry", key_item(1, "NORMAL"), true},
        {"inactive, no expiry", key_item(1, "NORMAL", std::nullopt, false), false},
        {"expires later", key_item(1, "NORMAL", "2026-12-14T12:00:01Z"), true},
        {"expires now", key_item(1, "NORMAL", "2026-12-14T19:00:00+07:00"), false},
        {"expired", key_item(1, "NORMAL", "2026-12-14T11:00:00Z"), false},
        {"unreadable expiry", key_item(1, "NORMAL", "next year"), true},
        {"inactive, expires later", key_item(1, "NORMAL", "2027-01-01T00:00:00Z", false), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(usable(c.key, now), c.usable) << c.name;
}

} // namespace
} // namespace qm
