/*
 * Exercises the state's cached key list against a fake service: a refresh stores the listed keys,
 * a failed refresh keeps the old cache, and a running key's province is carried over from the list
 * only when its upstream text matches. find_key refreshes at most once per call, and tickets taken
 * in order decide which list wins when refreshes and edits overlap. Each test signs in through the
 * fixture first. Overlap is built by starting one call with co_spawn and use_future while a
 * FakeGate holds its scripted reply, then running another call to the end before releasing the
 * gate.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "support.hpp"

namespace qm {
namespace {
using qm::testing::FakeReply;
using test::key_item;

class KeyList : public test::StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        sign_in();
    }
    // Reads the ids in cache order under the keys lock, so tests compare both the contents and the
    // order of the cache.
    std::vector<std::int64_t> cached_ids() {
        std::vector<std::int64_t> ids;
        for (const auto& k : *state->lock_keys())
            ids.push_back(k.id);
        return ids;
    }
    // The list endpoint that the fake's scripts and request counts are matched against.
    static constexpr const char* kPath = "/client/key/list-v2";
};

TEST_F(KeyList, RefreshStoresTheServiceList) {
    auto listed = run(state->refresh_keys());
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->size(), 3u);
    EXPECT_EQ(cached_ids(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(state->cached_key(2)->proxy_key, "PK-VIP-b84e0d55");
    EXPECT_TRUE(events->events().empty()); // the callers announce the change
}

TEST_F(KeyList, ARefreshThatFailsKeepsTheCache) {
    // Fills the cache with keys 1, 2 and 3, so each failing case below can be checked against a
    // known cache.
    ASSERT_TRUE(run(state->refresh_keys()));
    struct Case {
        const char* name;
        FakeReply reply;
        const char* kind;
        const char* message_prefix;
    };
    const std::vector<Case> cases = {
        {"an object instead of an array", FakeReply::json(200, Json{{"id", 1}}), "parse",
         "Dữ liệu không hợp lệ: "},
        {"an element that is no key", FakeReply::json(200, Json::array({Json{{"id", "x"}}})),
         "parse", "Dữ liệu không hợp lệ: "},
        {"a server error", FakeReply::json(500, Json{{"message", "Lỗi máy chủ"}}), "http", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script("GET", kPath, c.reply, 3);
        auto listed = run(state->refresh_keys());
        // Clearing the script after each case leaves the next case only its own reply.
        fake.clear_scripts();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind, c.kind);
        // The server-error case has an empty prefix, and starts_with on an empty string is always
        // true, so only its kind is checked.
        EXPECT_TRUE(listed.error().message.starts_with(c.message_prefix)) << listed.error().message;
        EXPECT_EQ(cached_ids(), (std::vector<std::int64_t>{1, 2, 3}));
    }
}

TEST_F(KeyList, ProvinceCarriesOverOnlyForTheSameUpstreamText) {
    struct Case {
        const char* name;
        std::optional<std::string> running_upstream;
        std::optional<std::string> listed_proxy;
        std::optional<std::string> listed_province;
        std::optional<std::string> expected;
    };
    // The running province starts as "Cũ" in each case. Only the byte-equal case, where the listed
    // proxy matches the running upstream exactly and a province is listed, replaces it. A trailing
    // slash, a change of letter case, no running upstream or no listed province each keep "Cũ".
    const std::vector<Case> cases = {
        {"byte-equal", "127.0.0.1:18081", "127.0.0.1:18081", "Hải Phòng", "Hải Phòng"},
        {"trailing slash", "127.0.0.1:18081", "127.0.0.1:18081/", "Hải Phòng", "Cũ"},
        {"other case", "localhost:1", "LOCALHOST:1", "Hải Phòng", "Cũ"},
        {"running key without upstream", std::nullopt, "127.0.0.1:18081", "Hải Phòng", "Cũ"},
        {"list without province", "127.0.0.1:18081", "127.0.0.1:18081", std::nullopt, "Cũ"},
    };
    // The same running entry is reused by every case; its fields are reset under the running lock
    // before each refresh.
    auto& rk = run_key(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto running = state->lock_running();
            rk.upstream = c.running_upstream;
            rk.province = "Cũ";
        }
        Json key = {
            {"id", 1},
            {"proxyKey", "PK-1"},
            {"keyType", "NORMAL"},
            {"isActive", true},
            {"currentProxy", c.listed_proxy ? Json(*c.listed_proxy) : Json(nullptr)},
            {"currentProvince", c.listed_province ? Json(*c.listed_province) : Json(nullptr)}};
        fake.script("GET", kPath, FakeReply::json(200, Json::array({key})), 1);
        ASSERT_TRUE(run(state->refresh_keys()));
        // The lock is held while reading rk, since running entries are read and written under it.
        auto running = state->lock_running();
        EXPECT_EQ(rk.province, c.expected);
        EXPECT_EQ(rk.upstream, c.running_upstream); // nothing else changes
    }
}

TEST_F(KeyList, FindKeyRefreshesAtMostOnce) {
    // Missing from an empty cache: one refresh finds it.
    auto found = run(state->find_key(2));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 2);
    EXPECT_EQ(fake.count(kPath), 1u);
    // Cached: no service call.
    ASSERT_TRUE(run(state->find_key(3)));
    EXPECT_EQ(fake.count(kPath), 1u);
    // Listed by nobody: one more refresh, then "notFound".
    auto missing = run(state->find_key(77));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), AppError("notFound", "Không tìm thấy key này trong tài khoản."));
    EXPECT_EQ(fake.count(kPath), 2u);
    // A failing refresh reports its own error.
    fake.script("GET", kPath, FakeReply::close_without_answer());
    auto failed = run(state->find_key(78));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, "network");
}

// Two refreshes overlap and the older is answered last: the newer list stays.
TEST_F(KeyList, AnOlderRefreshAnsweredLastChangesNothing) {
    auto running_key = [&](const char* upstream) {
        return Json{{"id", 1},          {"proxyKey", "PK-1"},       {"keyType", "NORMAL"},
                    {"isActive", true}, {"currentProxy", upstream}, {"currentProvince", "Cũ"}};
    };
    auto& rk = run_key(1);
    {
        auto lock = state->lock_running();
        rk.upstream = "127.0.0.1:1";
    }
    // The first scripted reply is held by the gate and goes to the older refresh. The second,
    // which also lists key 2, answers the newer refresh.
    auto gate = std::make_shared<testing::FakeGate>();
    fake.script("GET", kPath,
                FakeReply::json(200, Json::array({running_key("127.0.0.1:1")})).held_by(gate), 1);
    fake.script("GET", kPath,
                FakeReply::json(200, Json::array({running_key("127.0.0.1:1"),
                                                  Json{{"id", 2}, {"proxyKey", "PK-2"}}})),
                1);
    auto older =
        boost::asio::co_spawn(runtime->executor(), state->refresh_keys(), boost::asio::use_future);
    // Waiting until the older request is held at the fake fixes the order: the older refresh took
    // its ticket before the newer one started.
    ASSERT_TRUE(gate->wait_until_held(1));
    auto newer = run(state->refresh_keys());
    ASSERT_TRUE(newer);
    {
        auto running = state->lock_running();
        rk.province = "Mới"; // so that a late carry-over of the older list would show
    }
    gate->release();
    auto answered = older.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(cached_ids(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(answered->size(), 2u); // it answers with the list the cache holds, not its own
    auto running = state->lock_running();
    EXPECT_EQ(rk.province, "Mới"); // the older list's province was not carried over either
}

// A note saved while a refresh is in flight: the refresh still stores its list, which is newer
// than the one the note was written into, with the note on top; and the caller of the refresh
// finds the key its own refresh listed.
TEST_F(KeyList, ANoteSavedDuringARefreshKeepsThatRefreshsList) {
    ASSERT_TRUE(run(state->refresh_keys()));
    {
        // Key 2 is removed from the cache so that find_key(2) misses and has to refresh, and that
        // refresh is the one held by the gate.
        std::vector<KeyItem> without_two = *state->lock_keys();
        std::erase_if(without_two, [](const KeyItem& k) { return k.id == 2; });
        set_keys(without_two);
    }
    auto listed = [](std::int64_t id, const char* proxy_key, const char* expiry, const char* note) {
        return Json{{"id", id},         {"proxyKey", proxy_key}, {"keyType", "NORMAL"},
                    {"isActive", true}, {"expiredAt", expiry},   {"note", note}};
    };
    auto gate = std::make_shared<testing::FakeGate>();
    fake.script("GET", kPath,
                FakeReply::json(200, Json::array({listed(1, "PK-NORMAL-7f3a9c21",
                                                         "2027-06-30T17:00:00.000Z", "cũ"),
                                                  listed(2, "PK-VIP-b84e0d55",
                                                         "2027-03-15T17:00:00.000Z", ""),
                                                  listed(3, "PK-3", "2028-01-01T00:00:00.000Z",
                                                         "renewed")}))
                    .held_by(gate),
                1);
    auto found =
        boost::asio::co_spawn(runtime->executor(), state->find_key(2), boost::asio::use_future);
    ASSERT_TRUE(gate->wait_until_held(1));
    // The note is saved while the refresh is held, so the edit lands on the cache between the
    // refresh's request and its reply.
    ASSERT_TRUE(run(state->update_note(1, "mới")));
    gate->release();

    auto key = found.get();
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->proxy_key, "PK-VIP-b84e0d55");
    EXPECT_EQ(cached_ids(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(state->cached_key(1)->note, "mới");                              // the edit on top
    EXPECT_EQ(state->cached_key(3)->expired_at, "2028-01-01T00:00:00.000Z"); // the newer list
    // Two list requests were made: the setup refresh and find_key's refresh. Saving the note made
    // no list request.
    EXPECT_EQ(fake.count(kPath), 2u);
}

TEST_F(KeyList, TicketsOrderStores) {
    const auto first = state->take_key_list_ticket();
    const auto second = state->take_key_list_ticket();
    // The second ticket stores first and succeeds. The first ticket is then older than the last
    // store, so its store and its edit both return false and leave the cache at {2}.
    EXPECT_TRUE(state->store_key_list(second, {key_item(2)}));
    EXPECT_FALSE(state->store_key_list(first, {key_item(1)}));
    EXPECT_FALSE(state->edit_key_list(first, [](auto& keys) { keys.clear(); }));
    EXPECT_EQ(cached_ids(), (std::vector<std::int64_t>{2}));
    // A ticket taken after the last store is newer, so its edit is accepted.
    const auto edit = state->take_key_list_ticket();
    EXPECT_TRUE(state->edit_key_list(edit, [](auto& keys) { keys[0].note = "mới"; }));
    EXPECT_EQ(state->cached_key(2)->note, "mới");
}

} // namespace
} // namespace qm
