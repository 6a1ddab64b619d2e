// The local API over the real application: DesktopBackend on a real AppState with the fake
// service, real forwarders, tinyproxy as the upstream and curl as a client of the key's port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <fmt/ranges.h>

#include "forwarder/http_front.hpp"
#include "live_server.hpp"
#include "localapi/desktop_backend.hpp"
#include "localapi/error_mapping.hpp"
#include "localapi/server.hpp"
#include "monitor/monitor.hpp"
#include "peers/child_process.hpp"
#include "peers/origin_server.hpp"
#include "peers/proxies.hpp"
#include "support.hpp"
#include "sysproxy/internet_settings_store.hpp"

namespace qm {
namespace {

using localapi::LocalApiError;
using localapi::test::http_fetch;
using localapi::test::HttpReply;
using qm::testing::FakeAccount;
using qm::testing::FakeReply;
using qm::testing::OriginRequest;
using qm::testing::OriginResponse;
using qm::testing::OriginServer;
using qm::testing::Tinyproxy;

TEST(ErrorMapping, KindsStatusesAndCodes) {
    const struct {
        std::string kind;
        std::optional<std::uint16_t> status;
        std::optional<std::string> code;
        std::optional<std::uint64_t> retry_after;
        std::uint16_t want_status;
        std::string want_code;
    } cases[] = {
        {"busy", std::nullopt, std::nullopt, 7, 409, "BUSY"},
        {"noIp", std::nullopt, std::nullopt, std::nullopt, 503, "NO_IP_AVAILABLE"},
        {"port", std::nullopt, std::nullopt, std::nullopt, 409, "PORT_UNAVAILABLE"},
        {"empty", std::nullopt, std::nullopt, std::nullopt, 409, "NOTHING_TO_DO"},
        {"parse", std::nullopt, std::nullopt, std::nullopt, 502, "QUILLMARK_BAD_RESPONSE"},
        {"expired", std::nullopt, std::nullopt, std::nullopt, 409, "KEY_EXPIRED"},
        {"network", 500, "X", std::nullopt, 502, "QUILLMARK_UNREACHABLE"},
        {"blocked", std::nullopt, std::nullopt, std::nullopt, 502, "QUILLMARK_BLOCKED"},
        {"notFound", std::nullopt, std::nullopt, std::nullopt, 404, "KEY_NOT_FOUND"},
        {"validation", std::nullopt, std::nullopt, std::nullopt, 400, "VALIDATION_ERROR"},
        {"rateLimited", 429, std::nullopt, 42, 429, "RATE_LIMITED"},
        {"notLoggedIn", std::nullopt, std::nullopt, std::nullopt, 403, "NOT_LOGGED_IN"},
        {"unauthorized", 401, std::nullopt, std::nullopt, 403, "NOT_LOGGED_IN"},
        {"sessionExpired", std::nullopt, std::nullopt, std::nullopt, 403, "NOT_LOGGED_IN"},
        {"needsHelper", std::nullopt, std::nullopt, std::nullopt, 409, "NEEDS_HELPER"},
        {"unsupported", std::nullopt, std::nullopt, std::nullopt, 501, "UNSUPPORTED"},
        {"systemProxy", std::nullopt, std::nullopt, std::nullopt, 500, "SYSTEM_PROXY_ERROR"},
        {"notConnected", std::nullopt, std::nullopt, std::nullopt, 409, "KEY_NOT_RUNNING"},
        {"insufficientBalance", 400, "LOW", std::nullopt, 402, "INSUFFICIENT_BALANCE"},
        {"http", 404, "GONE", std::nullopt, 404, "GONE"},
        {"http", 404, std::nullopt, std::nullopt, 404, "QUILLMARK_REJECTED"},
        {"http", 400, std::nullopt, std::nullopt, 400, "QUILLMARK_REJECTED"},
        {"http", 499, "", std::nullopt, 499, ""},
        {"http", 399, std::nullopt, std::nullopt, 502, "QUILLMARK_ERROR"},
        {"http", 500, std::nullopt, std::nullopt, 502, "QUILLMARK_ERROR"},
        {"http", 500, "DOWN", std::nullopt, 502, "DOWN"},
        {"http", std::nullopt, std::nullopt, std::nullopt, 502, "QUILLMARK_ERROR"},
        {"Busy", std::nullopt, std::nullopt, std::nullopt, 500, "INTERNAL_ERROR"},
        {"io", std::nullopt, std::nullopt, std::nullopt, 500, "INTERNAL_ERROR"},
    };
    for (const auto& c : cases) {
        AppError error(c.kind, "thông điệp");
        error.status = c.status;
        error.code = c.code;
        error.retry_after = c.retry_after;
        const LocalApiError mapped = to_local_api_error(error);
        EXPECT_EQ(mapped.status, c.want_status) << c.kind;
        EXPECT_EQ(mapped.code, c.want_code) << c.kind;
        EXPECT_EQ(mapped.message, "thông điệp");
        EXPECT_EQ(mapped.retry_after, c.retry_after);
        EXPECT_FALSE(mapped.can_change_at);
    }
}

TEST(KeyView, ExpiredRuleAndRunningMembers) {
    const UtcTime now = *UtcTime::parse_rfc3339("2026-12-14T12:00:00Z");
    const struct {
        bool active;
        std::optional<std::string> expired_at;
        bool expired;
    } cases[] = {
        {false, "2099-01-01T00:00:00Z", true}, {true, "2026-12-14T12:00:00Z", true},
        {true, "2026-12-14 11:59:59+00:00", true}, {true, "2026-12-14T12:00:01Z", false},
        {true, "not a date", false}, {true, std::nullopt, false}, {true, "2026-12-14t18:30:00+07:00", true}, {true, "2026-12-14T19:30:00+07:00", false},
    };
    for (const auto& c : cases) {
        KeyView view;
        view.id = 5;
        view.is_active = c.active;
        view.expired_at = c.expired_at;
        EXPECT_EQ(build_key_view(view, KeyStatus{}, std::nullopt, now).expired, c.expired) << c.expired_at.value_or("-");
    }
    KeyView view;
    view.id = 7;
    view.port = 21005;
    view.current_ip = "198.51.100.1:8080";
    const auto stopped = build_key_view(view, KeyStatus{}, 120, now);
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(stopped.port, 21005);
    EXPECT_FALSE(stopped.http_proxy);
    EXPECT_FALSE(stopped.stats);
    EXPECT_EQ(stopped.upstream, "198.51.100.1:8080");
    EXPECT_EQ(stopped.auto_rotate_seconds, 120u) << "the saved rotation of a stopped key";
    KeyStatus status;
    status.connected = true;
    status.port = 30001;
    status.upstream = "198.51.100.9:1";
    status.auto_rotate_secs = std::nullopt;
    status.stats = ForwarderStats{};
    const auto running = build_key_view(view, status, 120, now);
    EXPECT_EQ(running.port, 30001);
    EXPECT_EQ(running.http_proxy, "http://127.0.0.1:30001");
    EXPECT_EQ(running.socks5_proxy, "socks5://127.0.0.1:30001");
    EXPECT_EQ(running.upstream, "198.51.100.9:1");
    EXPECT_FALSE(running.auto_rotate_seconds);
    EXPECT_TRUE(running.stats);
}

class DesktopBackendTest : public test::StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        sign_in();
        backend = std::make_shared<DesktopBackend>(state, [this] { return monotonic; });
    }
    template <class T> T call(boost::asio::awaitable<T> task) { return run(std::move(task)); }

    std::chrono::steady_clock::time_point monotonic{};
    std::shared_ptr<DesktopBackend> backend;
};

TEST_F(DesktopBackendTest, RefreshesAtMostOncePerTwoSeconds) {
    ASSERT_TRUE(call(backend->list_keys(false))); // empty cache: a refresh
    EXPECT_EQ(fake.count("/client/key/list-v2"), 1u);
    EXPECT_EQ(events->payloads("keys-changed").size(), 1u);
    ASSERT_TRUE(call(backend->list_keys(true))); // inside the window: from the cache
    ASSERT_TRUE(call(backend->list_keys(true)));
    EXPECT_EQ(fake.count("/client/key/list-v2"), 1u);
    monotonic += std::chrono::milliseconds(1999);
    ASSERT_TRUE(call(backend->list_keys(true)));
    EXPECT_EQ(fake.count("/client/key/list-v2"), 1u);
    monotonic += std::chrono::milliseconds(1);
    auto keys = call(backend->list_keys(true));
    ASSERT_TRUE(keys);
    EXPECT_EQ(fake.count("/client/key/list-v2"), 2u);
    EXPECT_EQ(keys->size(), 3u);
    // A missing id refreshes once (when the window allows), then is not found.
    monotonic += std::chrono::seconds(5);
    auto missing = call(backend->get_key(999));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404);
    EXPECT_EQ(missing.error().message, "Không tìm thấy key #999 trong tài khoản.");
    EXPECT_EQ(fake.count("/client/key/list-v2"), 3u);
    ASSERT_FALSE(call(backend->get_key(999)));
    EXPECT_EQ(fake.count("/client/key/list-v2"), 3u);
}

// A script that starts keys the moment the client answers: the requests that come while the
// first refresh of the empty list is on its way wait for it, and find their keys in what it
// brings.
TEST_F(DesktopBackendTest, RequestsDuringTheFirstRefreshFindTheirKeys) {
    auto gate = std::make_shared<qm::testing::FakeGate>();
    Json list = Json::array();
    for (int id : {1, 2, 3})
        list.push_back(
            {{"id", id}, {"proxyKey", fmt::format("PK-NORMAL-{}", id)}, {"isActive", true}});
    fake.script("GET", "/client/key/list-v2", FakeReply::json(200, list).held_by(gate), 1);
    // On a loop of the test's own, so that each request has gone as far as it can before the list
    // comes: the first one to the service, the others to whatever they do meanwhile.
    boost::asio::io_context io;
    auto working = boost::asio::make_work_guard(io);
    std::vector<std::future<localapi::ApiResult<localapi::Key>>> asked;
    for (std::int64_t id : {1, 2, 3})
        asked.push_back(boost::asio::co_spawn(io, backend->get_key(id), boost::asio::use_future));
    io.poll();
    ASSERT_TRUE(gate->wait_until_held(1));
    gate->release();
    const auto answered = [&] {
        return std::ranges::all_of(asked, [](auto& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    };
    for (int i = 0; i < 600 && !answered(); ++i)
        io.run_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(answered());
    for (std::int64_t id : {1, 2, 3}) {
        auto key = asked[static_cast<std::size_t>(id - 1)].get();
        ASSERT_TRUE(key) << id << ": " << key.error().code << " " << key.error().message;
        EXPECT_EQ(key->id, id);
    }
    EXPECT_EQ(fake.count("/client/key/list-v2"), 1u);
}

// A script's refresh is still out when the person signs out and in again, and the script's next
// request waits for it: what that refresh brought (a list the sign-out emptied, or a failure) is
// the earlier sign-in's and does not answer the new one, whose own list is asked for.
TEST_F(DesktopBackendTest, ARefreshOfAnEarlierSignInDoesNotAnswerTheNext) {
    struct Case {
        const char* name;
        FakeReply held; // the earlier sign-in's list, as the service answers it
    };
    const Case cases[] = {
        {"its list", FakeReply::json(200, Json::array({{{"id", 9}, {"proxyKey", "PK-OLD-9"}, {"isActive", true}}}))},
        {"its failure", FakeReply::json(500, {{"message", "Hệ thống đang bảo trì."}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        monotonic += std::chrono::seconds(5); // past any window of the row before
        auto gate = std::make_shared<qm::testing::FakeGate>();
        fake.clear_scripts();
        fake.script("GET", "/client/key/list-v2", FakeReply(c.held).held_by(gate), 1);
        const std::size_t asked_before = fake.count("/client/key/list-v2");
        // On a loop of the test's own, so that the new sign-in's request is known to wait for the
        // refresh before it ends.
        boost::asio::io_context io;
        auto working = boost::asio::make_work_guard(io);
        auto earlier = boost::asio::co_spawn(io, backend->list_keys(true), boost::asio::use_future);
        io.poll();
        ASSERT_TRUE(gate->wait_until_held(1));
        run(state->logout());
        sign_in();
        auto next = boost::asio::co_spawn(io, backend->list_keys(false), boost::asio::use_future);
        io.poll();
        gate->release();
        const auto answered = [&] {
            return earlier.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                   next.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        for (int i = 0; i < 600 && !answered(); ++i)
            io.run_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(answered());
        (void)earlier.get();
        auto keys = next.get();
        ASSERT_TRUE(keys) << keys.error().code << " " << keys.error().message;
        std::vector<std::int64_t> ids;
        for (const auto& key : *keys)
            ids.push_back(key.id);
        EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
        EXPECT_EQ(fake.count("/client/key/list-v2") - asked_before, 2u) << "the new sign-in's list is asked for";
    }
}

// Through the server, one request after the other as a script sends them: until a key list
// comes, each request that needs it is told the failure that left it out, never that a key is
// missing nor that there are none. An account that has no keys gets its empty list all along.
TEST_F(DesktopBackendTest, AKeyListThatFailedIsToldAsItsFailure) {
    auto cache = std::make_shared<localapi::TokenCache>("qml_list");
    auto server = localapi::start_server(runtime->executor(), backend, cache, 0);
    ASSERT_TRUE(server);
    const auto fetch = [&](const char* method, const char* target) {
        return http_fetch(server->port(), "qml_list", method, target);
    };
    const std::pair<const char*, const char*> needing_the_list[] = {
        {"POST", "/v1/keys/1/start"}, {"POST", "/v1/keys/2/start"},
        {"POST", "/v1/keys/3/start"}, {"GET", "/v1/keys/2"},
        {"GET", "/v1/keys"},          {"GET", "/v1/keys?refresh=true"},
    };
    fake.script("GET", "/client/key/list-v2",
                FakeReply::json(500, {{"message", "Hệ thống đang bảo trì."}}));
    for (const auto& [method, target] : needing_the_list) {
        SCOPED_TRACE(target);
        HttpReply r = fetch(method, target);
        EXPECT_EQ(r.status, 502u) << r.body;
        if (r.status != 502u) continue;
        EXPECT_EQ(r.json()["code"], "QUILLMARK_ERROR");
        EXPECT_EQ(r.json()["message"], "Hệ thống đang bảo trì.");
    }
    EXPECT_EQ(fake.count("/client/key/list-v2"), 1u) << "one refresh inside the window";
    EXPECT_TRUE(state->running_key_ids().empty());

    // Past the window the list is asked for again, and comes.
    fake.clear_scripts();
    monotonic += std::chrono::seconds(2);
    HttpReply listed = fetch("GET", "/v1/keys");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    EXPECT_EQ(listed.json().size(), 3u);

    // An account without keys: its list is empty, when it comes and inside the window after it,
    // and a key is not found in it.
    fake.with_account([](auto& a) { a.keys.clear(); });
    monotonic += std::chrono::seconds(2);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HttpReply none = fetch("GET", "/v1/keys?refresh=true");
        EXPECT_EQ(none.status, 200u) << none.body;
        EXPECT_EQ(none.body, "[]");
        HttpReply missing = fetch("GET", "/v1/keys/1");
        EXPECT_EQ(missing.status, 404u) << missing.body;
        EXPECT_EQ(missing.json()["code"], "KEY_NOT_FOUND");
    }
}

// The list the window spoke for was another sign-in's: a sign-in since has its own to load.
TEST_F(DesktopBackendTest, AListOfAnEarlierSignInDoesNotStandForTheNewOne) {
    ASSERT_TRUE(call(backend->get_key(1)));
    run(state->logout());
    sign_in();
    auto key = call(backend->get_key(1));
    ASSERT_TRUE(key) << key.error().code << " " << key.error().message;
    EXPECT_EQ(key->id, 1);
    EXPECT_EQ(fake.count("/client/key/list-v2"), 2u);
}

TEST_F(DesktopBackendTest, SignedOutRules) {
    api->clear_credentials();
    auto status = backend->status();
    EXPECT_FALSE(status.logged_in);
    EXPECT_FALSE(status.login_kind);
    EXPECT_EQ(status.os, QM_PLATFORM_NAME);
    for (auto error : {call(backend->account()).error(), LocalApiError(call(backend->list_keys(false)).error()),
                       LocalApiError(call(backend->deposits(1, 20)).error())}) {
        EXPECT_EQ(error.status, 403);
        EXPECT_EQ(error.code, "NOT_LOGGED_IN");
        EXPECT_EQ(error.message, "Quillmark Desktop chưa đăng nhập. Mở app và đăng nhập trước.");
    }
    EXPECT_TRUE(call(backend->provinces()));
    EXPECT_TRUE(call(backend->pricing()));
    EXPECT_TRUE(call(backend->bank_info()));
    EXPECT_EQ(fake.count("/client/key/pricing"), 0u) << "signed out: the public prices only";
}

// A script reads the period the application set in the answer, and in the key after: a short one
// raised to the key type's minimum, for a stopped key and a running one alike.
TEST_F(DesktopBackendTest, TheAutoRotateAnswerCarriesThePeriodSet) {
    auto cache = std::make_shared<localapi::TokenCache>("qml_rotate");
    auto started = localapi::start_server(runtime->executor(), backend, cache, 0);
    ASSERT_TRUE(started);
    localapi::ServerHandle server = std::move(*started);
    ASSERT_TRUE(run(state->connect_key(2, std::nullopt, std::nullopt, false)));
    const struct {
        std::int64_t id;
        Json sent;
        Json set;
    } cases[] = {
        {1, 10, 65},          // NORMAL, stopped
        {3, 10, 25},          // VIP_1H, stopped
        {2, 10, 65},          // VIP, running
        {1, 64, 65},
        {3, 65, 65},
        {1, 86400, 86400},
        {1, 0, nullptr},
        {3, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("key {} sent {}", c.id, c.sent.dump()));
        const std::string path = fmt::format("/v1/keys/{}", c.id);
        const HttpReply answer = http_fetch(server.port(), "qml_rotate", "PUT", path + "/auto-rotate",
                                            Json{{"intervalSeconds", c.sent}}.dump());
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(answer.json()["autoRotateSeconds"], c.set) << answer.body;
        EXPECT_EQ(http_fetch(server.port(), "qml_rotate", "GET", path).json()["autoRotateSeconds"], c.set);
    }
    const HttpReply refused =
        http_fetch(server.port(), "qml_rotate", "PUT", "/v1/keys/1/auto-rotate", R"({"intervalSeconds":86401})");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.json()["code"], "INVALID_INTERVAL");
    server.stop();
}

TEST_F(DesktopBackendTest, PricesOfTheAccountElseThePublicOnes) {
    fake.script("GET", "/client/key/pricing", FakeReply::json(200, Json::array({{{"id", 9}, {"keyType", "VIP"}, {"duration", 1}, {"price", 9000}}})), 1);
    auto own = call(backend->pricing());
    ASSERT_TRUE(own);
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ((*own)[0].price, 9000);
    for (auto reply : {FakeReply::json(200, Json::array()), FakeReply::json(500, {{"message", "x"}}),
                       FakeReply::json(200, {{"not", "a list"}})}) {
        fake.script("GET", "/client/key/pricing", reply, 1);
        auto fallback = call(backend->pricing());
        ASSERT_TRUE(fallback);
        EXPECT_EQ(fallback->size(), fake.account().pricing.size()) << "the public list";
    }
}

TEST_F(DesktopBackendTest, SystemProxyOnAFileStoreAndOnAnUnsupportedOne) {
    state.reset();
    proxy = std::make_shared<WindowsSystemProxy>(dir.path() / "data2",
                                                 std::make_shared<UnsupportedSettingsStore>("no settings here"));
    make_state(Settings::defaults());
    backend = std::make_shared<DesktopBackend>(state, [this] { return monotonic; });
    EXPECT_FALSE(backend->status().system_proxy.supported);
    auto cache = std::make_shared<localapi::TokenCache>("qml_t");
    auto server = localapi::start_server(runtime->executor(), backend, cache, 0);
    ASSERT_TRUE(server);
    const auto before = fake.requests().size();
    HttpReply r = http_fetch(server->port(), "qml_t", "PUT", "/v1/system-proxy", R"({"keyId":1})");
    EXPECT_EQ(r.status, 501u) << r.body;
    EXPECT_EQ(r.json()["code"], "UNSUPPORTED");
    EXPECT_EQ(fake.requests().size(), before) << "nothing was asked or changed";
    EXPECT_TRUE(state->running_key_ids().empty());
}

TEST_F(DesktopBackendTest, StartKeysOutcomesPerId) {
    fake.with_account([](auto& a) {
        for (auto& k : a.keys)
            k.current_proxy = "127.0.0.1:9";
        a.keys[2].expired_at = "2020-01-01T00:00:00Z";
    });
    auto outcomes = call(backend->start_keys({1, 3, 999}, 31001));
    ASSERT_TRUE(outcomes) << outcomes.error().code << " " << outcomes.error().message;
    ASSERT_EQ(outcomes->size(), 3u);
    EXPECT_EQ((*outcomes)[0].id, 1);
    EXPECT_FALSE((*outcomes)[0].error);
    EXPECT_EQ(state->key_status(1).port, 31001);
    ASSERT_TRUE((*outcomes)[1].error);
    EXPECT_EQ((*outcomes)[1].error->status, 409);
    EXPECT_EQ((*outcomes)[1].error->code, "KEY_EXPIRED");
    EXPECT_EQ((*outcomes)[1].error->message, "Key đã hết hạn.");
    ASSERT_TRUE((*outcomes)[2].error);
    EXPECT_EQ((*outcomes)[2].error->status, 404);
    EXPECT_EQ((*outcomes)[2].error->code, "KEY_NOT_FOUND");
    // None usable: the whole call is refused.
    auto none = call(backend->start_keys({3, 999}, 31001));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, 409);
    EXPECT_EQ(none.error().code, "PORT_UNAVAILABLE");
}

TEST_F(DesktopBackendTest, NotesPurchasesAndRenewalsWithTheirNotifications) {
    auto noted = call(backend->set_note(2, "Máy bán hàng"));
    ASSERT_TRUE(noted) << noted.error().message;
    EXPECT_EQ(noted->note, "Máy bán hàng");
    auto bought = call(backend->buy_keys(KeyType::VIP_1H, 2, 1));
    ASSERT_TRUE(bought) << bought.error().code << " " << bought.error().message;
    EXPECT_EQ(bought->count, 2u);
    EXPECT_EQ(bought->key_ids.size(), 2u);
    ASSERT_TRUE(call(backend->set_note(3, ""))); // no note: the label is the id
    EXPECT_EQ(call(backend->get_key(3))->note.value_or(""), "");
    const bool hourly = call(backend->get_key(3))->key_type == "VIP_1H";
    const std::uint32_t duration = hourly ? 1 : 30;
    auto renewed = call(backend->renew_key(3, duration));
    ASSERT_TRUE(renewed) << renewed.error().code << " " << renewed.error().message;
    const auto shown = notifier->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Đã mua key qua API nội bộ");
    EXPECT_EQ(shown[0].body, "2 key VIP_1H, 1 giờ.");
    EXPECT_EQ(shown[1].title, "Đã gia hạn key qua API nội bộ");
    EXPECT_EQ(shown[1].body, "Key #3: thêm " + std::to_string(duration) + (hourly ? " giờ." : " ngày."));
    api->clear_credentials();
    auto refused = call(backend->buy_keys(KeyType::VIP, 1, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "NOT_LOGGED_IN");
}

// The window's purchases and the local API's pass the same guard: one waiting refuses the other.
TEST_F(DesktopBackendTest, APurchaseWaitingRefusesOneFromTheOtherSide) {
    auto gate = std::make_shared<qm::testing::FakeGate>();
    fake.script("POST", "/client/key/buy", FakeReply::close_without_answer().acting().held_by(gate),
                1);
    auto window = boost::asio::co_spawn(runtime->executor(), state->buy_key("NORMAL", 1, 1),
                                        boost::asio::use_future);
    ASSERT_TRUE(gate->wait_until_held(1));
    auto refused = call(backend->buy_keys(KeyType::VIP, 1, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ(refused.error().code, "BUSY");
    EXPECT_EQ(refused.error().message,
              "Đang có một lượt mua key chờ máy chủ trả lời. Vui lòng đợi lượt đó xong.");
    gate->release();
    // The service made the key; only its answer was lost, and the key list shows it.
    auto lost = window.get();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->key_ids, std::vector{fake.account().keys.back().id});
    EXPECT_EQ(fake.count("/client/key/buy"), 1u);
    EXPECT_EQ(fake.account().keys.size(), 4u);
    EXPECT_TRUE(call(backend->buy_keys(KeyType::VIP, 1, 1)));
}

// A purchase or renewal whose answer never came from the service itself (a cut connection, a
// gateway's error) may have charged the account: the key list says whether it went through.
TEST_F(DesktopBackendTest, AnAnswerLostIsLookedForInTheKeyList) {
    state->lock_settings()->local_api_allow_purchase = true;
    auto cache = std::make_shared<localapi::TokenCache>("qml_lost");
    auto server = localapi::start_server(runtime->executor(), backend, cache, 0);
    ASSERT_TRUE(server);
    const std::string buy_unsure =
        "Chưa rõ lượt mua có thành công không: mất liên lạc với máy chủ trước khi có kết quả, nên key "
        "có thể đã được mua và tiền đã bị trừ. Hãy xem danh sách key (GET /v1/keys?refresh=true) và số "
        "dư (GET /v1/account) trước khi mua lại.";
    const std::string renew_unsure =
        "Chưa rõ lượt gia hạn có thành công không: mất liên lạc với máy chủ trước khi có kết quả, nên "
        "key #1 có thể đã được gia hạn và tiền đã bị trừ. Hãy xem hạn của key (GET "
        "/v1/keys?refresh=true) và số dư (GET /v1/account) trước khi gia hạn lại.";
    const FakeReply cut = FakeReply::close_without_answer();
    const FakeReply service_500 = FakeReply::json(500, {{"message", "Hệ thống đang bảo trì."}});
    enum class Again { No, SameAccount, OtherAccount };
    enum class Lists { Read, FailBefore, FailAfter }; // the service's key list
    const struct {
        const char* name;
        bool renew; // else a purchase
        FakeReply reply;
        bool acts;
        int others; // keys of the type another device buys while the answer is on its way
        unsigned want_status;
        std::string want_code;    // a failure's
        std::string want_message; // a failure's
        std::string want_log;     // part of the local API's record; empty: no check was made
        Again again = Again::No;     // a sign-out and a new sign-in come while it waits
        Lists lists = Lists::Read;
    } cases[] = {
        {"buy cut after acting", false, cut, true, 0, 200, "", "", "is in the key list: 1 new NORMAL key(s)"},
        {"buy cut before acting", false, cut, false, 0, 502, "QUILLMARK_UNREACHABLE", buy_unsure,
         "is not in the key list"},
        {"renewal cut after acting", true, cut, true, 0, 200, "", "", "is in the key list: expiry"},
        {"renewal cut before acting", true, cut, false, 0, 502, "QUILLMARK_UNREACHABLE", renew_unsure,
         "is not in the key list"},
        {"buy through a gateway's 504 after acting", false,
         FakeReply::raw(504, "text/html", "<html><body>504 Gateway Time-out</body></html>"), true, 0, 200, "", "",
         "is in the key list"},
        {"renewal through a gateway's 502", true, FakeReply::raw(502, "text/html", "<html>502 Bad Gateway</html>"),
         false, 0, 502, "QUILLMARK_ERROR", renew_unsure, "is not in the key list"},
        {"buy answered 503 without the service's body", false,
         FakeReply::raw(503, "text/plain", "no healthy upstream"), false, 0, 502, "QUILLMARK_ERROR", buy_unsure,
         "is not in the key list"},
        {"buy cut after acting, while another device buys one too", false, cut, true, 1, 502, "QUILLMARK_UNREACHABLE",
         buy_unsure, "cannot be told in the key list, which has 2 new ones"},
        // What no service's body speaks for is a gateway's, whatever its status.
        {"buy answered 404 without the service's body", false, FakeReply::raw(404, "text/plain", ""), false, 0, 502,
         "QUILLMARK_ERROR", buy_unsure, "is not in the key list"},
        {"renewal answered 413 without the service's body", true,
         FakeReply::raw(413, "text/html", "<html>413 Request Entity Too Large</html>"), false, 0, 502,
         "QUILLMARK_ERROR", renew_unsure, "is not in the key list"},
        {"buy refused by the service with its reason", false, FakeReply::json(400, {{"message", "Hết key loại này."}}),
         false, 0, 400, "QUILLMARK_REJECTED", "Hết key loại này.", ""},
        // The service may fail after it charged: its own 5xx is checked too, and stands when nothing shows.
        {"buy refused by the service itself", false, FakeReply::json(500, {{"message", "Hệ thống đang bảo trì."}}),
         false, 0, 502, "QUILLMARK_ERROR", "Hệ thống đang bảo trì.", "that failed on the service's side (500) is not in the key list"},
        {"buy failed by the service itself after acting", false,
         FakeReply::json(500, {{"message", "Hệ thống đang bảo trì."}}), true, 0, 200, "", "",
         "that failed on the service's side (500) is in the key list: 1 new NORMAL key(s)"},
        {"renewal failed by the service itself after acting", true,
         FakeReply::json(503, {{"message", "Hệ thống đang bảo trì."}}), true, 0, 200, "", "",
         "that failed on the service's side (503) is in the key list: expiry"},
        // The check speaks of the account that paid, told by the service's id of it, never of
        // another one signed in since; an act that was sent is never told as a sign-out.
        {"buy cut after acting, while the same account signs out and in again", false, cut, true, 0, 200, "", "",
         "is in the key list", Again::SameAccount},
        {"renewal cut after acting, while the same account signs out and in again", true, cut, true, 0, 200, "", "",
         "is in the key list: expiry", Again::SameAccount},
        {"buy cut after acting, while another account signs in", false, cut, true, 0, 502, "QUILLMARK_UNREACHABLE",
         buy_unsure, "another account or sign-in", Again::OtherAccount},
        {"renewal cut after acting, while another account signs in", true, cut, true, 0, 502,
         "QUILLMARK_UNREACHABLE", renew_unsure, "another account or sign-in", Again::OtherAccount},
        // A list that cannot be read tells nothing: never the service's refusal.
        {"buy failed by the service itself after acting, the key list failing from then on", false, service_500,
         true, 0, 502, "QUILLMARK_ERROR", buy_unsure, "the key list could not be read", Again::No, Lists::FailAfter},
        {"buy failed by the service itself, the key list failing before it", false, service_500, false, 0, 502,
         "QUILLMARK_ERROR", buy_unsure, "the key list could not be read", Again::No, Lists::FailBefore},
        {"renewal failed by the service itself after acting, the key list failing from then on", true,
         service_500, true, 0, 502, "QUILLMARK_ERROR", renew_unsure, "the key list could not be read", Again::No,
         Lists::FailAfter},
        {"renewal failed by the service itself, the key list failing before it", true, service_500, false, 0, 502,
         "QUILLMARK_ERROR", renew_unsure, "the key list could not be read", Again::No, Lists::FailBefore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string service_path = c.renew ? "/client/key/renewal" : "/client/key/buy";
        const FakeAccount before = fake.account();
        FakeReply reply = c.reply;
        reply.acts = c.acts;
        fake.clear_scripts();
        api->clear_credentials();
        sign_in();
        // As the window does at each sign-in: an earlier case's charge that ended under another
        // account is told, and holds no more.
        ASSERT_TRUE(call(state->take_untold_charges()));
        // The key is known before: a renewal's failing list must be the one taken for the check.
        ASSERT_TRUE(call(backend->list_keys(true)));
        fake.script("POST", service_path, reply, 1);
        if (c.lists == Lists::FailBefore) fake.script("GET", "/client/key/list-v2", service_500, 1);
        fake.on("POST", service_path, [&, others = c.others, again = c.again](const qm::testing::RecordedRequest&) {
            if (c.lists == Lists::FailAfter) fake.script("GET", "/client/key/list-v2", service_500);
            if (again != Again::No) {
                api->clear_credentials();
                auto [access, refresh] = fake.issue_tokens();
                if (again == Again::OtherAccount)
                    fake.on("GET", "/client/user/current", [bearer = "Bearer " + access](const auto& request) {
                        if (request.header("authorization") != bearer) return std::optional<FakeReply>();
                        return std::optional(FakeReply::json(200, {{"id", 2002}, {"userName", "khac"}}));
                    });
                EXPECT_TRUE(api->set_credentials(StoredCredentials::Session{access, refresh}));
            }
            fake.with_account([&](FakeAccount& account) {
                for (int i = 0; i < others; ++i) {
                    qm::testing::FakeKey key = account.keys.back();
                    key.id = std::ranges::max(account.keys, {}, &qm::testing::FakeKey::id).id + 1;
                    key.key_type = "NORMAL";
                    key.proxy_key = fmt::format("PK-ELSEWHERE-{}", key.id);
                    account.keys.push_back(key);
                }
            });
            return std::optional<FakeReply>{};
        });
        fake.clear_requests();
        qm::testing::LogCapture log("localapi");
        qm::testing::LogCapture state_log("state");
        HttpReply r = c.renew ? http_fetch(server->port(), "qml_lost", "POST", "/v1/keys/1/renew", R"({"duration":1})")
                              : http_fetch(server->port(), "qml_lost", "POST", "/v1/keys/buy", R"({"keyType":"NORMAL"})");
        EXPECT_EQ(fake.count(service_path), 1u) << "sent once";
        EXPECT_EQ(r.status, c.want_status) << r.body;
        if (r.status != c.want_status) continue;
        const Json body = r.json();
        const FakeAccount after = fake.account();
        if (c.want_status != 200) {
            EXPECT_EQ(body["code"], c.want_code);
            EXPECT_EQ(body["message"], c.want_message);
        } else if (c.renew) {
            EXPECT_EQ(body["expiredAt"], after.keys[0].expired_at);
            EXPECT_NE(after.keys[0].expired_at, before.keys[0].expired_at);
        } else {
            ASSERT_EQ(after.keys.size(), before.keys.size() + 1);
            EXPECT_EQ(body["count"], 1);
            EXPECT_EQ(body["keyIds"], Json::array({after.keys.back().id}));
            EXPECT_EQ(body["keys"].size(), 1u);
        }
        const auto has = [](const std::vector<std::string>& lines, std::string_view part) {
            return std::ranges::any_of(lines, [&](const auto& l) { return l.find(part) != std::string::npos; });
        };
        // The state's record, the same for the window's purchases.
        const auto lines = state_log.lines();
        if (c.want_log.empty()) EXPECT_FALSE(has(lines, "key list"));
        else EXPECT_TRUE(has(lines, c.want_log)) << fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_FALSE(has(lines, "PK-") || has(log.lines(), "PK-")) << "no proxy key in the log";
    }
}

// A purchase the service answered 200 has been made and paid for, whatever the reads after it
// give: the script is told the count the service sold, and the ids the list could show.
TEST_F(DesktopBackendTest, APurchaseAnswered200IsToldAsTheServiceSoldIt) {
    state->lock_settings()->local_api_allow_purchase = true;
    auto cache = std::make_shared<localapi::TokenCache>("qml_sold");
    auto server = localapi::start_server(runtime->executor(), backend, cache, 0);
    ASSERT_TRUE(server);
    enum class After { ListFails, SignOut, OtherAccount }; // from the moment the service answers
    const struct {
        const char* name;
        int quantity;
        After after;
    } cases[] = {
        {"one key, the list failing", 1, After::ListFails},
        {"three keys, the list failing", 3, After::ListFails},
        {"one key, signed out meanwhile", 1, After::SignOut},
        {"two keys, another account signed in meanwhile", 2, After::OtherAccount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_scripts();
        api->clear_credentials();
        sign_in();
        // The window takes what an earlier case left untold at each sign-in.
        ASSERT_TRUE(call(state->take_untold_charges()));
        ASSERT_TRUE(call(backend->list_keys(true)));
        const auto before = fake.account();
        fake.on("POST", "/client/key/buy", [&](const qm::testing::RecordedRequest&) {
            fake.on("POST", "/client/key/buy", nullptr);
            switch (c.after) {
            case After::ListFails:
                fake.script("GET", "/client/key/list-v2", FakeReply::json(500, {{"message", "Lỗi"}}));
                break;
            case After::SignOut:
                api->clear_credentials();
                break;
            case After::OtherAccount: {
                api->clear_credentials();
                auto [access, refresh] = fake.issue_tokens();
                fake.on("GET", "/client/user/current", [bearer = "Bearer " + access](const auto& request) {
                    if (request.header("authorization") != bearer) return std::optional<FakeReply>();
                    return std::optional(FakeReply::json(200, {{"id", 2002}, {"userName", "khac"}}));
                });
                EXPECT_TRUE(api->set_credentials(StoredCredentials::Session{access, refresh}));
                break;
            }
            }
            return std::optional<FakeReply>{};
        });
        HttpReply r = http_fetch(server->port(), "qml_sold", "POST", "/v1/keys/buy",
                                 fmt::format(R"({{"keyType":"NORMAL","quantity":{}}})", c.quantity));
        ASSERT_EQ(r.status, 200u) << r.body;
        ASSERT_EQ(fake.account().keys.size(), before.keys.size() + c.quantity) << "the service sold them";
        const Json body = r.json();
        EXPECT_EQ(body["count"], c.quantity);
        EXPECT_LE(body["keyIds"].size(), static_cast<std::size_t>(c.quantity));
        EXPECT_EQ(body["keys"].size(), body["keyIds"].size());
    }
}

// A purchase's or renewal's answer names the balance of the account that paid, as the service
// tells it after the charge, and only while that account is signed in: another account signed in
// meanwhile has its own balance, which is never the script's to see.
TEST_F(DesktopBackendTest, AChargesAnswerNamesOnlyThePayersBalance) {
    state->lock_settings()->local_api_allow_purchase = true;
    auto cache = std::make_shared<localapi::TokenCache>("qml_paid");
    auto server = localapi::start_server(runtime->executor(), backend, cache, 0);
    ASSERT_TRUE(server);
    enum class After { Nothing, SameAccount, OtherAccount, SignOut }; // once the service answers
    const struct {
        const char* name;
        After after;
        bool payers; // else null
    } cases[] = {
        {"the same sign-in", After::Nothing, true},
        {"the same account signed in again", After::SameAccount, true},
        {"another account signed in", After::OtherAccount, false},
        {"signed out", After::SignOut, false},
    };
    for (const bool renew : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", renew ? "renewal" : "purchase", c.name));
            const std::string path = renew ? "/client/key/renewal" : "/client/key/buy";
            fake.clear_scripts();
            api->clear_credentials();
            sign_in();
            // The window takes what an earlier case left untold at each sign-in.
            ASSERT_TRUE(call(state->take_untold_charges()));
            ASSERT_TRUE(call(backend->list_keys(true)));
            const double before = fake.account().balance;
            fake.on("POST", path, [&](const qm::testing::RecordedRequest&) {
                fake.on("POST", path, nullptr);
                if (c.after == After::Nothing) return std::optional<FakeReply>{};
                api->clear_credentials();
                if (c.after == After::SameAccount) {
                    sign_in();
                } else if (c.after == After::OtherAccount) {
                    auto [access, refresh] = fake.issue_tokens();
                    fake.on(
                        "GET", "/client/user/current",
                        [bearer = "Bearer " + access](const auto& request) {
                            if (request.header("authorization") != bearer)
                                return std::optional<FakeReply>();
                            return std::optional(FakeReply::json(
                                200, {{"id", 2002}, {"userName", "khac"}, {"balance", 350000}}));
                        });
                    EXPECT_TRUE(api->set_credentials(StoredCredentials::Session{access, refresh}));
                }
                return std::optional<FakeReply>{};
            });
            HttpReply r = renew ? http_fetch(server->port(), "qml_paid", "POST", "/v1/keys/1/renew",
                                             R"({"duration":1})")
                                : http_fetch(server->port(), "qml_paid", "POST", "/v1/keys/buy",
                                             R"({"keyType":"NORMAL"})");
            ASSERT_EQ(r.status, 200u) << r.body;
            const double after = fake.account().balance;
            ASSERT_LT(after, before) << "charged";
            const Json body = r.json();
            if (c.payers) {
                EXPECT_EQ(body["balance"], Json(after)) << r.body;
            } else {
                EXPECT_TRUE(body["balance"].is_null()) << r.body;
            }
        }
    }
}

// A purchase that ended while its account was signed out holds that account's next one until the
// window has shown it: the script is told the earlier one has its answer, which the window is
// about to show, not that it still waits for the service.
TEST_F(DesktopBackendTest, APurchaseHeldByAKeptOutcomeSaysItWaitsToBeShown) {
    state->lock_settings()->local_api_allow_purchase = true;
    auto cache = std::make_shared<localapi::TokenCache>("qml_held");
    auto server = localapi::start_server(runtime->executor(), backend, cache, 0);
    ASSERT_TRUE(server);
    fake.on("POST", "/client/key/buy", [&](const qm::testing::RecordedRequest&) {
        fake.on("POST", "/client/key/buy", nullptr);
        api->clear_credentials();
        return std::optional<FakeReply>{};
    });
    auto buy = [&] {
        return http_fetch(server->port(), "qml_held", "POST", "/v1/keys/buy",
                          R"({"keyType":"NORMAL"})");
    };
    ASSERT_EQ(buy().status, 200u) << "answered as its account signed out";
    sign_in();
    HttpReply held = buy();
    ASSERT_EQ(held.status, 409u) << held.body;
    EXPECT_EQ(held.json()["code"], "BUSY");
    EXPECT_EQ(held.json()["message"],
              "Lượt mua key trước đã có kết quả, đang chờ hiện lên. Vui lòng đợi giây lát.");

    auto told = call(state->take_untold_charges());
    ASSERT_TRUE(told);
    ASSERT_EQ(told->size(), 1u);
    state->charges_shown({told->front().id});
    EXPECT_EQ(buy().status, 200u) << "shown, it holds nothing";
}

// A key started over the API relays through its upstream (tinyproxy) to a local origin.
class DesktopBackendRoad : public DesktopBackendTest {
protected:
    DesktopBackendRoad()
        : upstream(Tinyproxy::Options{.config = {"Bind 127.0.0.3"}}) {}
    void SetUp() override {
        DesktopBackendTest::SetUp();
        fake.with_account([&](auto& a) {
            for (auto& k : a.keys)
                k.current_proxy = "127.0.0.1:" + std::to_string(upstream.port());
            a.upstream_pool = {"127.0.0.1:" + std::to_string(upstream.port())};
            a.change_interval = std::chrono::seconds(600);
        });
        api->set_ip_echo_sources({origin.url("/echo")});
        auto started = localapi::start_server(runtime->executor(), backend, cache, 0);
        ASSERT_TRUE(started);
        server.emplace(std::move(*started));
    }
    HttpReply fetch(std::string method, std::string target, std::string body = {}) {
        return http_fetch(server->port(), "qml_road", std::move(method), std::move(target), std::move(body));
    }

    OriginServer origin{"127.0.0.2", [](const OriginRequest& r) {
                            if (r.target.ends_with("/hello")) return OriginResponse{.body = "hello from the origin"};
                            return OriginResponse{.content_type = "application/json",
                                                  .body = R"({"ip":")" + r.peer_ip + R"("})"};
                        }};
    Tinyproxy upstream;
    std::shared_ptr<localapi::TokenCache> cache = std::make_shared<localapi::TokenCache>("qml_road");
    std::optional<localapi::ServerHandle> server;
};

TEST_F(DesktopBackendRoad, StartRelayCheckChangeStop) {
    HttpReply started = fetch("POST", "/v1/keys/1/start");
    ASSERT_EQ(started.status, 200u) << started.body;
    const Json key = started.json();
    EXPECT_EQ(key["running"], true);
    const std::uint16_t port = key["port"].get<std::uint16_t>();
    EXPECT_EQ(key["httpProxy"], "http://127.0.0.1:" + std::to_string(port));

    // curl through the key's port reaches the origin through tinyproxy.
    auto curl = qm::testing::run_command({"curl", "-s", "--max-time", "20", "--proxy", key["httpProxy"].get<std::string>(),
                                          origin.url("/hello")});
    EXPECT_EQ(curl.output, "hello from the origin");

    // Started again: nothing changes.
    EXPECT_EQ(fetch("POST", "/v1/keys/1/start").json()["port"], port);

    // The exit IP through the port, measured on request.
    ASSERT_TRUE(test::eventually([&] { return !state->key_status(1).checking_ip; }));
    HttpReply checked = fetch("GET", "/v1/keys/1/ip?check=true");
    ASSERT_EQ(checked.status, 200u) << checked.body;
    EXPECT_EQ(checked.json()["publicIp"], "127.0.0.3");
    EXPECT_EQ(checked.json()["checked"], true);
    EXPECT_EQ(checked.json()["checkingIp"], false);

    // The service's pace: a change inside the wait is refused with the wait and the time.
    HttpReply changed = fetch("POST", "/v1/keys/1/change-ip");
    HttpReply refused = changed.status == 200 ? fetch("POST", "/v1/keys/1/change-ip") : changed;
    ASSERT_EQ(refused.status, 429u) << refused.body;
    EXPECT_EQ(refused.json()["code"], "RATE_LIMITED");
    EXPECT_TRUE(refused.json().contains("retryAfter"));
    EXPECT_TRUE(refused.json()["canChangeAt"].is_string()) << refused.body;
    EXPECT_TRUE(refused.headers.contains("retry-after"));

    // Stopped: the port is closed and the key keeps it as its remembered one.
    HttpReply stopped = fetch("POST", "/v1/keys/1/stop");
    ASSERT_EQ(stopped.status, 200u);
    EXPECT_EQ(stopped.json()["running"], false);
    EXPECT_EQ(stopped.json()["port"], port);
    EXPECT_TRUE(localapi::can_listen_on(port));
    HttpReply not_running = fetch("GET", "/v1/keys/1/ip?check=true");
    EXPECT_EQ(not_running.status, 409u);
    EXPECT_EQ(not_running.json()["message"], "Key chưa bật cổng. Gọi POST /v1/keys/{id}/start trước.");
    HttpReply status = fetch("GET", "/v1/status");
    EXPECT_EQ(status.json()["runningKeys"], 0);
}

TEST_F(DesktopBackendRoad, IpCheckThatFailsClearsTheFlag) {
    ASSERT_EQ(fetch("POST", "/v1/keys/2/start").status, 200u);
    ASSERT_TRUE(test::eventually([&] { return !state->key_status(2).checking_ip; }));
    api->set_ip_echo_sources({"http://127.0.0.1:9/nothing"});
    HttpReply failed = fetch("GET", "/v1/keys/2/ip?check=true");
    EXPECT_EQ(failed.status, 502u);
    EXPECT_EQ(failed.json()["code"], "IP_CHECK_FAILED");
    EXPECT_EQ(failed.json()["message"], "Không đi qua được proxy. Hãy đổi IP hoặc kiểm tra hạn key.");
    EXPECT_FALSE(state->key_status(2).checking_ip);
}

// The check went through, but meanwhile the key's upstream was replaced: the proxy works, so
// the answer is the key as it is now, and the measured IP stays out of the new upstream's record.
TEST_F(DesktopBackendRoad, AnIpCheckOutlivedByANewUpstreamAnswersTheCurrentKey) {
    ASSERT_EQ(fetch("POST", "/v1/keys/2/start").status, 200u);
    ASSERT_TRUE(test::eventually([&] { return !state->key_status(2).checking_ip; }));
    std::promise<void> arrived, go;
    std::shared_future<void> going = go.get_future().share();
    OriginServer echo{"127.0.0.2", [&](const OriginRequest&) {
                          arrived.set_value(); // one check only: a second would throw here
                          going.wait();
                          return OriginResponse{.content_type = "application/json",
                                                .body = R"({"ip":"203.0.113.7"})"};
                      }};
    api->set_ip_echo_sources({echo.url("/echo")});
    auto checking = std::async(std::launch::async, [&] { return fetch("GET", "/v1/keys/2/ip?check=true"); });
    ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::optional<std::string> ip_before;
    {
        auto running = state->lock_running();
        RunningKey* rk = find_running_key(*running, 2);
        ASSERT_NE(rk, nullptr);
        ++rk->upstream_generation; // as an IP change does
        ip_before = rk->public_ip;
    }
    go.set_value();
    HttpReply checked = checking.get();
    ASSERT_EQ(checked.status, 200u) << checked.body;
    EXPECT_EQ(checked.json()["checkingIp"], false);
    EXPECT_NE(checked.json()["publicIp"], "203.0.113.7");
    EXPECT_EQ(state->key_status(2).public_ip, ip_before);
    EXPECT_FALSE(state->key_status(2).checking_ip);
}

// A change whose answer was lost moved the key and its address cannot be read: the key's routes
// say its address is unknown, and its port relays through no upstream rather than through the one
// the service took away. A look at the key, its `ip` route and a refresh of the list each ask the
// service again: the answer, and the port, follow the address the service holds.
TEST_F(DesktopBackendRoad, AnAddressLeftUnknownIsAskedForByTheKeyRoutes) {
    clock->set(SystemClock::instance().now()); // the service's change times are real ones
    Tinyproxy second(Tinyproxy::Options{.config = {"Bind 127.0.0.3"}});
    fake.with_account([&](auto& a) {
        a.upstream_pool = {"127.0.0.1:" + std::to_string(upstream.port()),
                           "127.0.0.1:" + std::to_string(second.port())};
        a.change_interval = std::chrono::seconds(0);
    });
    auto unreadable = std::make_shared<std::atomic<bool>>(false);
    fake.on("GET", "/client/proxy/current", [unreadable](const qm::testing::RecordedRequest&) {
        return unreadable->load() ? std::optional(FakeReply::json(500, {})) : std::optional<FakeReply>();
    });
    HttpReply started = fetch("POST", "/v1/keys/1/start");
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string proxy = started.json()["httpProxy"].get<std::string>();
    auto through_the_port = [&] {
        return qm::testing::run_command({"curl", "-s", "--max-time", "20", "--proxy", proxy, origin.url("/hello")})
            .output;
    };

    for (const char* route : {"/v1/keys/1", "/v1/keys/1/ip", "/v1/keys/1/ip?check=true", "/v1/keys?refresh=true"}) {
        SCOPED_TRACE(route);
        clock->advance(std::chrono::seconds(61)); // past the wait the lost change counts
        unreadable->store(true);
        fake.script("GET", "/client/proxy/available", FakeReply::close_without_answer().acting(), 1);
        HttpReply lost = fetch("POST", "/v1/keys/1/change-ip");
        ASSERT_EQ(lost.status, 502u) << lost.body;
        EXPECT_NE(lost.json()["message"].get<std::string>().find("chưa đọc lại được"), std::string::npos) << lost.body;
        const std::string held = fake.account().keys[0].current_proxy;

        HttpReply unknown = fetch("GET", "/v1/keys/1");
        ASSERT_EQ(unknown.status, 200u) << unknown.body;
        EXPECT_EQ(unknown.json()["upstream"], nullptr);
        EXPECT_EQ(unknown.json()["upstreamUnknown"], true);
        EXPECT_EQ(unknown.json()["changing"], true);
        EXPECT_NE(through_the_port(), "hello from the origin");

        unreadable->store(false);
        const std::size_t asked = fake.count("/client/proxy/current");
        clock->advance(kFirstAddressRead); // the pace of the reads
        HttpReply read = fetch("GET", route);
        ASSERT_EQ(read.status, 200u) << read.body;
        Json key = read.json();
        if (key.is_array())
            for (const Json& listed : read.json())
                if (listed["id"] == 1) key = listed;
        EXPECT_EQ(key["upstream"], held);
        EXPECT_EQ(key["upstreamUnknown"], false);
        EXPECT_EQ(fake.count("/client/proxy/current"), asked + 1);
        EXPECT_EQ(state->key_status(1).upstream, held);
        EXPECT_FALSE(state->key_status(1).changing);
        EXPECT_EQ(through_the_port(), "hello from the origin");
    }
}

// Scripts poll a key whose address is unknown, waiting for `changing` to end: the service is
// asked at the client's own pace whatever they do, and each look is answered with what is known.
TEST_F(DesktopBackendRoad, ScriptsPollingAnUnknownAddressAreAnsweredAtTheClientsPace) {
    clock->set(SystemClock::instance().now());
    fake.script("GET", "/client/proxy/current", FakeReply::json(500, {}), 1000);
    ASSERT_EQ(fetch("POST", "/v1/keys/1/start").status, 502u);
    ASSERT_TRUE(state->key_status(1).upstream_unknown);
    const struct {
        std::chrono::seconds after;
        std::size_t reads;
    } steps[] = {{std::chrono::seconds(0), 0},
                 {std::chrono::seconds(1), 0},
                 {std::chrono::seconds(1), 1},
                 {std::chrono::seconds(1), 1}};
    const std::size_t before = fake.count("/client/proxy/current");
    for (const auto& step : steps) {
        clock->advance(step.after);
        for (int i = 0; i < 10; ++i)
            for (const char* route : {"/v1/keys/1", "/v1/keys/1/ip", "/v1/keys?refresh=true"}) {
                HttpReply looked = fetch("GET", route);
                ASSERT_EQ(looked.status, 200u) << route << looked.body;
            }
        EXPECT_EQ(fake.count("/client/proxy/current"), before + step.reads);
    }
    const Json key = fetch("GET", "/v1/keys/1").json();
    EXPECT_EQ(key["upstreamUnknown"], true);
    EXPECT_EQ(key["upstream"], nullptr);
}

// The change's answer is lost and the service holds the read that follows: the port relays
// through no address meanwhile, a look answers at once that the address is unknown, and the
// change's caller is answered after that one read.
TEST_F(DesktopBackendRoad, AHeldReadAfterALostChange) {
    clock->set(SystemClock::instance().now());
    Tinyproxy second(Tinyproxy::Options{.config = {"Bind 127.0.0.3"}});
    fake.with_account([&](auto& a) {
        a.upstream_pool = {"127.0.0.1:" + std::to_string(upstream.port()),
                           "127.0.0.1:" + std::to_string(second.port())};
        a.change_interval = std::chrono::seconds(0);
    });
    HttpReply started = fetch("POST", "/v1/keys/1/start");
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string proxy = started.json()["httpProxy"].get<std::string>();
    const std::string before = started.json()["upstream"].get<std::string>();
    auto through_the_port = [&] {
        return qm::testing::run_command(
                   {"curl", "-s", "--max-time", "20", "--proxy", proxy, origin.url("/hello")})
            .output;
    };
    ASSERT_EQ(through_the_port(), "hello from the origin");

    auto held = std::make_shared<qm::testing::FakeGate>();
    fake.on("GET", "/client/proxy/current", [held](const qm::testing::RecordedRequest&) {
        held->arrive();
        while (!held->is_open())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        held->leave();
        return std::optional<FakeReply>();
    });
    fake.script("GET", "/client/proxy/available", FakeReply::close_without_answer().acting(), 1);
    auto changing =
        std::async(std::launch::async, [&] { return fetch("POST", "/v1/keys/1/change-ip"); });
    ASSERT_TRUE(held->wait_until_held(1));

    for (const char* route : {"/v1/keys/1", "/v1/keys/1/ip"}) {
        HttpReply looked = fetch("GET", route);
        ASSERT_EQ(looked.status, 200u) << route << looked.body;
        EXPECT_EQ(looked.json()["upstream"], nullptr) << route;
        EXPECT_EQ(looked.json()["upstreamUnknown"], true) << route;
    }
    EXPECT_EQ(held->held(), 1u) << "answered while the read is held";
    EXPECT_EQ(through_the_port(), http_reply::kAwaitingUpstream);

    held->release();
    HttpReply changed = changing.get();
    ASSERT_EQ(changed.status, 502u) << changed.body;
    EXPECT_EQ(changed.json()["message"].get<std::string>().find("chưa đọc lại được"),
              std::string::npos);
    const std::string now_held = fake.account().keys[0].current_proxy;
    EXPECT_NE(now_held, before);
    EXPECT_EQ(fetch("GET", "/v1/keys/1").json()["upstream"], now_held);
    EXPECT_EQ(through_the_port(), "hello from the origin");
    EXPECT_EQ(fake.count("/client/proxy/current"), 2u); // the start's, and the one after the change
}

// A start while the service cannot tell the key's address: the script is told so, the key says
// its address is unknown (naming none), and once the service answers the key relays with nobody
// asking.
TEST_F(DesktopBackendRoad, AStartDuringAnOutageRelaysOnceTheServiceAnswers) {
    clock->set(SystemClock::instance().now());
    auto unreadable = std::make_shared<std::atomic<bool>>(true);
    fake.on("GET", "/client/proxy/current", [unreadable](const qm::testing::RecordedRequest&) {
        return unreadable->load() ? std::optional(FakeReply::json(500, {}))
                                  : std::optional<FakeReply>();
    });
    HttpReply started = fetch("POST", "/v1/keys/1/start");
    ASSERT_EQ(started.status, 502u) << started.body;
    EXPECT_TRUE(
        started.json()["message"].get<std::string>().starts_with("Chưa đọc được địa chỉ của key"))
        << started.body;
    const Json key = fetch("GET", "/v1/keys/1").json();
    EXPECT_EQ(key["running"], true);
    EXPECT_EQ(key["upstream"], nullptr);
    EXPECT_EQ(key["upstreamUnknown"], true);
    EXPECT_EQ(key["changing"], false);
    EXPECT_EQ(key["checkingIp"], false);
    const std::string proxy = key["httpProxy"].get<std::string>();
    auto through_the_port = [&] {
        return qm::testing::run_command(
                   {"curl", "-s", "--max-time", "20", "--proxy", proxy, origin.url("/hello")})
            .output;
    };
    EXPECT_EQ(through_the_port(), http_reply::kAwaitingUpstream);

    unreadable->store(false);
    clock->advance(kFirstAddressRead);
    run([](std::shared_ptr<AppState> s, UtcTime now) -> boost::asio::awaitable<int> {
        co_await monitor_pass(s, 1, now);
        co_return 0;
    }(state, clock->now()));
    ASSERT_TRUE(test::eventually([&] { return !state->key_status(1).upstream_unknown; }));
    EXPECT_EQ(through_the_port(), "hello from the origin");
    EXPECT_EQ(fetch("GET", "/v1/keys/1").json()["upstream"], fake.account().keys[0].current_proxy);
}

TEST_F(DesktopBackendRoad, SystemProxyOnAndOffThroughTheApi) {
    HttpReply on = fetch("PUT", "/v1/system-proxy", R"({"keyId":3})");
    ASSERT_EQ(on.status, 200u) << on.body;
    EXPECT_EQ(on.json()["enabled"], true);
    EXPECT_EQ(on.json()["keyId"], 3);
    EXPECT_TRUE(on.json()["port"].is_number());
    HttpReply off = fetch("DELETE", "/v1/system-proxy");
    ASSERT_EQ(off.status, 200u) << off.body;
    EXPECT_EQ(off.body, R"({"supported":true,"enabled":false,"keyId":null,"port":null})");
    EXPECT_EQ(state->running_key_ids(), std::vector<std::int64_t>{3}) << "the key's port stays open";
}

} // namespace
} // namespace qm
