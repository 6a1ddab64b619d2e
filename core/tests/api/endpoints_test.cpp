/*
 * Tests the API client's endpoint calls against FakeService, a local service that records each
 * request and answers from a seeded account. The first tests check what each call sends (method,
 * path, query, JSON body and headers), the records decoded from the seeded account, empty bodies,
 * that a change of IP is sent once, that header values with line breaks are never sent, rate
 * limiting of IP changes and the API-key sign-in check. The FakeServiceReplies tests check the
 * fake's own answers — refusals, purchases, renewals, change times, prices, upstream rotation,
 * check-ip and handlers — because the client tests depend on them. Each test builds its own fake,
 * may edit the seeded account with with_account before creating a client, and runs each coroutine
 * to completion with test::run.
 */
#include <gtest/gtest.h>

#include <set>

#include "support.hpp"
#include "util/time.hpp"

namespace qm {
namespace {
using testing::FakeReply;
using testing::FakeService;
using testing::RecordedRequest;

// Every call's request as the service receives it, against the seeded account.
TEST(ApiEndpoints, RequestShapes) {
    FakeService fake;
    // A large balance so that the buy and renew cases succeed.
    fake.with_account([](testing::FakeAccount& a) { a.balance = 10'000'000; });
    auto client = test::signed_in_client(fake);
    const auto account = fake.account();

    // One row per call: the call itself and the request the fake should record for it; credentials
    // says whether an authorization header must be present.
    struct Case {
        const char* name;
        std::function<boost::asio::awaitable<bool>()> call; // true: the call succeeded
        const char* method;
        const char* path;
        std::vector<std::pair<std::string, std::string>> query;
        Json body; // null: no body
        bool credentials;
    };
    // Wraps calls with different result types into one std::function type that yields only whether
    // the call succeeded, so all rows fit one vector; the call lambda is held through a shared_ptr
    // that every copy of the std::function shares.
    auto ok = [](auto awaitable) -> std::function<boost::asio::awaitable<bool>()> {
        auto shared = std::make_shared<decltype(awaitable)>(std::move(awaitable));
        return [shared]() -> boost::asio::awaitable<bool> {
            auto result = co_await (*shared)();
            co_return result.has_value();
        };
    };
    auto& c = *client;
    // The first seeded key, used by the renew, note and proxy rows.
    const std::string key = account.keys[0].proxy_key;
    const std::vector<Case> cases = {
        {"current user",
         ok([&] { return c.current_user(); }),
         "GET",
         "/client/user/current",
         {},
         nullptr,
         true},
        {"key list",
         ok([&] { return c.key_list(); }),
         "GET",
         "/client/key/list-v2",
         {},
         nullptr,
         true},
        {"pricing", ok([&] { return c.pricing(); }), "GET", "/client/pricing", {}, nullptr, false},
        {"key pricing",
         ok([&] { return c.key_pricing(); }),
         "GET",
         "/client/key/pricing",
         {},
         nullptr,
         true},
        {"provinces",
         ok([&] { return c.provinces(); }),
         "GET",
         "/client/provinces",
         {},
         nullptr,
         false},
        {"bank info",
         ok([&] { return c.bank_info(); }),
         "GET",
         "/client/bank-info",
         {},
         nullptr,
         false},
        {"deposits",
         ok([&] { return c.deposits(2, 5); }),
         "GET",
         "/client/deposits",
         {{"page", "2"}, {"limit", "5"}},
         nullptr,
         true},
        {"gift code",
         ok([&] { return c.redeem_gift_code("QUA-TANG-100K"); }),
         "POST",
         "/client/gift-code/redeem",
         {},
         Json{{"code", "QUA-TANG-100K"}},
         true},
        {"buy",
         ok([&] { return c.buy_key("NORMAL", 1, 30); }),
         "POST",
         "/client/key/buy",
         {},
         Json{{"keyType", "NORMAL"}, {"quantity", 1}, {"duration", 30}},
         true},
        {"renew",
         ok([&] { return c.renew_key(key, 30); }),
         "POST",
         "/client/key/renewal",
         {},
         Json{{"proxyKey", key}, {"duration", 30}},
         true},
        {"note",
         ok([&] { return c.update_note(key, "ghi chú & note"); }),
         "PATCH",
         "/client/key/note",
         {},
         Json{{"proxyKey", key}, {"note", "ghi chú & note"}},
         true},
        {"current proxy",
         ok([&] { return c.current_proxy(key); }),
         "GET",
         "/client/proxy/current",
         {{"proxy_key", key}},
         nullptr,
         false},
        {"next proxy, no province",
         ok([&] { return c.available_proxy(key, std::nullopt); }),
         "GET",
         "/client/proxy/available",
         {{"proxy_key", key}, {"province_id", "0"}},
         nullptr,
         false},
        {"next proxy in a province",
         ok([&] { return c.available_proxy(key, 3); }),
         "GET",
         "/client/proxy/available",
         {{"proxy_key", key}, {"province_id", "3"}},
         nullptr,
         false},
        {"otp login",
         ok([&] { return c.login_otp(account.phone, true); }),
         "POST",
         "/auth/login",
         {},
         Json{{"identifier", account.phone}, {"loginMethod", "otp"}, {"forceResendOtp", true}},
         false},
        {"otp login, no resend",
         ok([&] { return c.login_otp(account.phone, false); }),
         "POST",
         "/auth/login",
         {},
         Json{{"identifier", account.phone}, {"loginMethod", "otp"}},
         false},
        {"password login",
         ok([&] { return c.login_password(account.email, account.password, "654321"); }),
         "POST",
         "/auth/login",
         {},
         Json{
             {"identifier", account.email}, {"password", account.password}, {"totpCode", "654321"}},
         false},
        {"verify otp",
         ok([&] { return c.verify_otp(account.phone, account.otp_code, ""); }),
         "POST",
         "/auth/verify-otp",
         {},
         Json{{"identifier", account.phone}, {"code", account.otp_code}},
         false},
        {"verify otp with referral",
         ok([&] { return c.verify_otp(account.phone, account.otp_code, "REF1"); }),
         "POST",
         "/auth/verify-otp",
         {},
         Json{{"identifier", account.phone}, {"code", account.otp_code}, {"refCode", "REF1"}},
         false},
        {"register",
         ok([&] { return c.register_account("new@x.test", "pw123456", "Tên", ""); }),
         "POST",
         "/auth/register",
         {},
         Json{{"email", "new@x.test"}, {"password", "pw123456"}, {"showName", "Tên"}},
         false},
        {"forgot password",
         ok([&] { return c.forgot_password(account.email); }),
         "POST",
         "/auth/forgot-password",
         {},
         Json{{"email", account.email}},
         false},
        {"reset password",
         ok([&] { return c.reset_password(account.email, "111111", "new-pass"); }),
         "POST",
         "/auth/reset-password",
         {},
         Json{{"email", account.email}, {"otpCode", "111111"}, {"newPassword", "new-pass"}},
         false},
        {"activate phone",
         ok([&] { return c.activate_phone("0911111111"); }),
         "POST",
         "/auth/activate-phone",
         {},
         Json{{"phone", "0911111111"}},
         true},
        {"verify phone",
         ok([&] { return c.activate_phone_verify("0911111111", account.otp_code); }),
         "POST",
         "/auth/activate-phone/verify",
         {},
         Json{{"phone", "0911111111"}, {"code", account.otp_code}},
         true},
        {"google exchange",
         // The fake takes only codes its Google page handed out.
         ok([&] {
             // Scripted inside the call, so the reply is set just before this row's request rather
             // than when the table is built.
             fake.script("POST", "/auth/google/desktop-exchange",
                         FakeReply::json(200, Json::object()), 1);
             return c.google_desktop_exchange("g-code", "g-verifier");
         }),
         "POST",
         "/auth/google/desktop-exchange",
         {},
         Json{{"code", "g-code"}, {"verifier", "g-verifier"}},
         false},
        {"api key check",
         ok([&] { return c.user_for_api_key(account.api_key); }),
         "GET",
         "/client/user/current",
         {},
         nullptr,
         false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Clearing first means the single recorded request must be this row's own.
        fake.clear_requests();
        EXPECT_TRUE(test::run(tc.call()));
        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), 1u);
        const RecordedRequest& r = reqs[0];
        EXPECT_EQ(r.method, tc.method);
        EXPECT_EQ(r.path, tc.path);
        EXPECT_EQ(r.query, tc.query);
        // The API-key check sends its key and nothing the service could read otherwise.
        if (std::string(tc.name) == "api key check") {
            // The API-key check has no accept header, unlike every other row.
            EXPECT_FALSE(r.has_header("accept"));
        } else {
            EXPECT_EQ(r.header("accept"), "application/json");
        }
        // Every call sends the same user-agent and none sends an Expect header.
        EXPECT_EQ(r.header("user-agent"), "QuillmarkDesktop/1.2.3 (Linux)");
        EXPECT_FALSE(r.has_header("expect"));
        // A null expected body means no body bytes and no content-type; otherwise the recorded
        // body is compared as JSON.
        if (tc.body.is_null()) {
            EXPECT_TRUE(r.body.empty());
            EXPECT_FALSE(r.has_header("content-type"));
        } else {
            EXPECT_EQ(r.json, tc.body);
            EXPECT_EQ(r.header("content-type"), "application/json");
        }
        // An authorization header is present exactly for the rows marked with credentials.
        EXPECT_EQ(r.has_header("authorization"), tc.credentials);
        if (std::string(tc.name) == "api key check") {
            // The API-key row carries its candidate key in user-api-key.
            EXPECT_EQ(r.header("user-api-key"), account.api_key);
        }
    }
}

// Decodes the seeded account's records: balance and name, three keys with their tiers, a price
// sent as a string read as a number, twelve deposits paged five at a time, a key with no proxy
// answered with a message, a purchase within the balance and one beyond it, and a password login.
TEST(ApiEndpoints, RecordsFromTheSeededAccount) {
    FakeService fake;
    auto client = test::signed_in_client(fake);
    auto user = test::run(client->current_user());
    ASSERT_TRUE(user) << user.error().message;
    EXPECT_EQ(user->balance, 250000);
    EXPECT_EQ(user->show_name, "Người dùng thử");

    auto keys = test::run(client->key_list());
    ASSERT_TRUE(keys) << keys.error().message;
    ASSERT_EQ(keys->size(), 3u);
    EXPECT_EQ((*keys)[1].tier(), KeyType::VIP);
    EXPECT_EQ((*keys)[2].tier(), KeyType::VIP_1H);
    EXPECT_FALSE((*keys)[2].current_proxy);

    auto prices = test::run(client->pricing());
    ASSERT_TRUE(prices);
    // The string "450000" is read as the number 450000.
    EXPECT_EQ((*prices)[1].price, 450000); // sent as a string

    auto page = test::run(client->deposits(1, 5));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->data.size(), 5u);
    // The page holds five records while meta reports the total of twelve.
    EXPECT_EQ(page->meta["total"], 12);

    auto none = test::run(client->current_proxy((*keys)[2].proxy_key));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->proxy);
    // With no current proxy the reply carries a message instead.
    EXPECT_TRUE(none->message);

    auto buy = test::run(client->buy_key("NORMAL", 1, 30));
    ASSERT_TRUE(buy);
    // Ten keys for 90 days cost more than the seeded balance, so this one is refused with
    // InsufficientBalance.
    auto broke = test::run(client->buy_key("NORMAL", 10, 90));
    ASSERT_FALSE(broke);
    EXPECT_EQ(broke.error().kind, ApiErrorKind::InsufficientBalance);

    // The login reply splits into the session and the rest of the reply, which still holds the
    // user.
    auto [session, rest] = session_from_login_response(
        test::run(
            client->login_password(fake.account().email, fake.account().password, std::nullopt))
            .value());
    EXPECT_TRUE(session);
    EXPECT_TRUE(rest.contains("user"));
}

// An empty body is a null success for gift-code redeem, but a white-space body where a user record
// is expected is a Parse error: null is accepted as a value but not as a record.
TEST(ApiEndpoints, EmptySuccessBodies) {
    FakeService fake;
    auto client = test::signed_in_client(fake);
    fake.script("POST", "/client/gift-code/redeem", FakeReply::raw(200, "application/json", ""));
    fake.script("GET", "/client/user/current", FakeReply::raw(200, "application/json", "  "));
    auto redeemed = test::run(client->redeem_gift_code("X"));
    ASSERT_TRUE(redeemed);
    EXPECT_TRUE(redeemed->is_null());
    auto user = test::run(client->current_user());
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().kind, ApiErrorKind::Parse);
}

// The fake closes the connection without answering; a count of one shows the client does not
// resend the request, since each send asks for a new IP.
TEST(ApiEndpoints, ChangeOfIpIsSentOnce) {
    FakeService fake;
    auto client = test::client_for(fake);
    fake.script("GET", "/client/proxy/available", FakeReply::close_without_answer());
    auto r = test::run(client->available_proxy("PK-NORMAL-7f3a9c21", 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(fake.count("/client/proxy/available"), 1u);
}

// A key with CR LF is refused as a Network error before any request reaches the fake, both in the
// one-off check and when set as the client's credentials.
TEST(ApiEndpoints, ApiKeyWithLineBreakIsNeverSent) {
    FakeService fake;
    auto client = test::client_for(fake);
    auto r = test::run(client->user_for_api_key("key\r\nX-Evil: 1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiErrorKind::Network);
    EXPECT_EQ(r.error().message, "Dữ liệu gửi đi chứa ký tự không hợp lệ (xuống dòng hoặc NUL).");
    EXPECT_TRUE(fake.requests().empty());

    // set_credentials accepts the key; the refusal happens only when a request would carry it.
    ASSERT_TRUE(client->set_credentials(StoredCredentials::ApiKey{"bad\nkey"}));
    client->set_retry_delay(std::chrono::seconds(30)); // a retry would hang the test
    auto keys = test::run(client->key_list());
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message,
              "Dữ liệu gửi đi chứa ký tự không hợp lệ (xuống dòng hoặc NUL).");
    // Nothing was sent on the key-list path either.
    EXPECT_TRUE(fake.requests().empty());
}

} // namespace
} // namespace qm

namespace qm {
namespace {

// With a 60-second interval, a second change right after the first is RateLimited, with
// retry_after at most 60 and a can_change_at that parses as RFC 3339.
TEST(ApiEndpoints, ChangeOfIpTooSoonIsRateLimited) {
    testing::FakeService fake;
    fake.with_account(
        [](testing::FakeAccount& a) { a.change_interval = std::chrono::seconds(60); });
    auto client = test::client_for(fake);
    const std::string key = fake.account().keys[0].proxy_key;
    auto first = test::run(client->available_proxy(key, 2));
    ASSERT_TRUE(first) << first.error().message;
    // Province 2 is answered as "Hồ Chí Minh" by the fake.
    EXPECT_EQ(first->province, "Hồ Chí Minh");
    auto again = test::run(client->available_proxy(key, 2));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ApiErrorKind::RateLimited);
    ASSERT_TRUE(again.error().retry_after);
    EXPECT_LE(*again.error().retry_after, 60u);
    ASSERT_TRUE(again.error().can_change_at);
    EXPECT_TRUE(UtcTime::parse_rfc3339(*again.error().can_change_at));
}

} // namespace
} // namespace qm

namespace qm {
namespace {

// The sign-in with a user API key asks once with the candidate key and leaves the held session
// alone.
TEST(ApiEndpoints, ApiKeySignInCheck) {
    // Checking a candidate API key uses only that key: the held session's kind stays "session", no
    // session event is emitted, no refresh is asked for and neither request carries authorization.
    testing::FakeService fake;
    auto client = test::signed_in_client(fake);
    auto events = client->session_events();
    auto user = test::run(client->user_for_api_key(fake.account().api_key));
    ASSERT_TRUE(user) << user.error().message;
    EXPECT_EQ(user->api_key, fake.account().api_key);

    auto wrong = test::run(client->user_for_api_key("not-a-key"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, ApiErrorKind::Unauthorized);
    // Two requests for two checks: the Unauthorized answer to the wrong key is neither retried nor
    // followed by a session renewal.
    EXPECT_EQ(fake.count("/client/user/current"), 2u); // no retry, no renewal
    EXPECT_EQ(fake.count("/auth/refresh"), 0u);
    EXPECT_EQ(client->login_kind(), "session");
    // try_next finding nothing means the checks emitted no session event.
    EXPECT_FALSE(events->try_next());
    for (const auto& r : fake.requests_to("/client/user/current"))
        EXPECT_FALSE(r.has_header("authorization"));
}

} // namespace
} // namespace qm

#include "http/http_transport.hpp"

namespace qm {
namespace {

// The fake answers a purchase or renewal whose body is not JSON with an ordinary refusal.
TEST(FakeServiceReplies, BodiesThatAreNotJsonAreRefused) {
    // Uses the raw transport rather than the client, so the body can be sent as plain text with
    // only an API-key header.
    testing::FakeService fake;
    auto transport = http::HttpTransport::create().value();
    const std::pair<const char*, const char*> cases[] = {
        {"/client/key/buy", "Gói không tồn tại"},
        {"/client/key/renewal", "Yêu cầu không hợp lệ"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        http::Request r;
        r.method = "POST";
        r.url = fake.base_url() + path;
        r.body = "not json";
        r.headers.emplace_back("user-api-key", fake.account().api_key);
        auto out = test::run(transport->perform(r));
        ASSERT_TRUE(out) << out.error().detail;
        // The status stays 400 for both paths; only the message differs.
        EXPECT_EQ(out->status, 400u);
        EXPECT_EQ(parse_json(out->body).value().value("message", ""), message);
    }
}

// Parses or records a test failure, then returns a default UtcTime so the test can go on.
UtcTime at(const std::string& text) {
    auto t = UtcTime::parse_rfc3339(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(UtcTime());
}

// Real time, so the tests below can bracket the fake's time stamps between two readings.
UtcTime now_utc() {
    return SystemClock::instance().now();
}

// A purchase answers a list of the new keys, each an object naming its proxyKey, and the keys
// are then in the key list.
TEST(FakeServiceReplies, BuyingAnswersTheNewKeys) {
    // Buys two keys; each answered proxyKey appears exactly once in the key list afterwards, and
    // the two keys have different ids.
    testing::FakeService fake;
    fake.with_account([](testing::FakeAccount& a) { a.balance = 10'000'000; });
    auto client = test::signed_in_client(fake);
    auto bought = test::run(client->buy_key("NORMAL", 2, 30));
    ASSERT_TRUE(bought) << bought.error().message;
    ASSERT_TRUE(bought->is_array()) << bought->dump();
    ASSERT_EQ(bought->size(), 2u);
    auto list = test::run(client->key_list()).value();
    for (const auto& k : *bought) {
        ASSERT_TRUE(k.is_object() && k.contains("proxyKey") && k["proxyKey"].is_string());
        const auto key = k["proxyKey"].get<std::string>();
        EXPECT_EQ(std::count_if(list.begin(), list.end(),
                                [&](const KeyItem& i) { return i.proxy_key == key; }),
                  1);
    }
    EXPECT_NE((*bought)[0]["id"], (*bought)[1]["id"]);
}

// A renewal moves the expiry on by the term from the old expiry (or from now when it has
// lapsed) and answers the new one.
TEST(FakeServiceReplies, RenewingExtendsTheExpiry) {
    testing::FakeService fake;
    fake.with_account([](testing::FakeAccount& a) {
        // The second key has lapsed, so its renewal counts from now.
        a.keys[1].expired_at = "2020-01-01T00:00:00.000Z"; // lapsed
        a.balance = 10'000'000;
    });
    auto client = test::signed_in_client(fake);
    const auto keys = fake.account().keys;
    // One day in microseconds: 86 400 s times 1 000 000.
    constexpr std::int64_t kDay = 86'400'000'000;

    auto renewed = test::run(client->renew_key(keys[0].proxy_key, 30));
    ASSERT_TRUE(renewed) << renewed.error().message;
    ASSERT_TRUE(renewed->contains("expiredAt")) << renewed->dump();
    const auto new_expiry = (*renewed)["expiredAt"].get<std::string>();
    // since returns microseconds, so 30 days is 30 × kDay = 2 592 000 000 000.
    EXPECT_EQ(at(new_expiry).since(at(keys[0].expired_at)).count(), 30 * kDay);
    // The fake stores the new expiry on the key as well.
    EXPECT_EQ(fake.account().keys[0].expired_at, new_expiry);

    // A lapsed key's new expiry must lie between before and after, each plus 30 days.
    const auto before = now_utc();
    auto lapsed = test::run(client->renew_key(keys[1].proxy_key, 30));
    const auto after = now_utc();
    ASSERT_TRUE(lapsed) << lapsed.error().message;
    const auto expiry = at((*lapsed)["expiredAt"].get<std::string>());
    EXPECT_GE(expiry, before.plus(std::chrono::microseconds(30 * kDay)));
    EXPECT_LE(expiry, after.plus(std::chrono::microseconds(30 * kDay)));
}

// A change of IP answers when the next change is allowed: the change time plus the interval.
TEST(FakeServiceReplies, ChangeOfIpAnswersTheNextAllowedTime) {
    testing::FakeService fake;
    fake.with_account(
        [](testing::FakeAccount& a) { a.change_interval = std::chrono::seconds(90); });
    // The client in this test has no session; the fake answers the change for the seeded key.
    auto client = test::client_for(fake);
    const auto key = fake.account().keys[0].proxy_key;
    const auto before = now_utc();
    auto changed = test::run(client->available_proxy(key, 2));
    const auto after = now_utc();
    ASSERT_TRUE(changed) << changed.error().message;
    ASSERT_TRUE(changed->can_change_at);
    const auto allowed = at(*changed->can_change_at);
    // The lower bound is 1 ms loose, allowing for the answered time being written to the
    // millisecond.
    EXPECT_GE(allowed, before.plus_seconds(90).minus(std::chrono::milliseconds(1)));
    EXPECT_LE(allowed, after.plus_seconds(90));
    auto current = test::run(client->current_proxy(key));
    ASSERT_TRUE(current && current->can_change_at);
    // current_proxy then reports the same allowed time.
    EXPECT_EQ(at(*current->can_change_at), allowed);
}

// The fake sells what the buy screen offers, at the screen's price: any whole term up to a year
// (720 hours for the one-hour type) at the rate of the type's shortest row, rounded up; the rows
// of its own list agree with that rate.
TEST(FakeServiceReplies, PricesFollowTheRateOfTheShortestRow) {
    testing::FakeService fake;
    fake.with_account([](testing::FakeAccount& a) {
        a.balance = 10'000'000;
        // A row off the rate: the rate of the shortest row still prices its term.
        a.pricing.push_back({{"keyType", "VIP"}, {"duration", 3}, {"price", 29000}});
    });
    auto client = test::signed_in_client(fake);
    // Example cases at NORMAL's 5000 a day: 7 days cost 35000 and two keys for 90 days 900000; 366
    // days, 0, 1.5 and quantity 0 are refused; VIP for 3 days costs 30000 at 10000 a day, not the
    // 29000 of the extra row; VIP_1H for 720 hours costs 3 600 000, 721 is refused; VIP_2H is
    // refused as an unknown type.
    struct Case {
        const char* type;
        int quantity;
        // A double so that a fractional term such as 1.5 can be sent.
        double duration;
        std::optional<double> charged; // none: refused with "Gói không tồn tại"
    };
    const std::vector<Case> cases = {
        {"NORMAL", 1, 1, 5000},      {"NORMAL", 1, 7, 35000}, {"NORMAL", 2, 90, 900000},
        {"NORMAL", 1, 365, 1825000}, {"NORMAL", 1, 366, {}},  {"NORMAL", 1, 0, {}},
        {"NORMAL", 1, 1.5, {}},      {"VIP", 1, 3, 30000},    {"VIP_1H", 1, 720, 3600000},
        {"VIP_1H", 1, 721, {}},      {"VIP_2H", 1, 1, {}},    {"NORMAL", 0, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " x" + std::to_string(c.quantity) + " for " +
                     std::to_string(c.duration));
        const double before = fake.account().balance;
        // Goes through request rather than buy_key so the body can carry any term, fractional ones
        // included.
        auto out = test::run(client->request(
            HttpMethod::Post, "/client/key/buy", {},
            Json{{"keyType", c.type}, {"quantity", c.quantity}, {"duration", c.duration}}, true));
        if (c.charged) {
            ASSERT_TRUE(out) << out.error().message;
            EXPECT_EQ(before - fake.account().balance, *c.charged);
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().message, "Gói không tồn tại");
            // A refused purchase leaves the balance untouched.
            EXPECT_EQ(fake.account().balance, before);
        }
    }
    // A renewal costs what a purchase of one key for the same term does.
    const double before = fake.account().balance;
    ASSERT_TRUE(test::run(client->renew_key(fake.account().keys[0].proxy_key, 7)));
    // 7 days at NORMAL's rate, the same 35000 as the purchase case above.
    EXPECT_EQ(before - fake.account().balance, 35000);

    // Uses the seeded pricing, not this test's account, so the 29000 row added above is left out;
    // every seeded row costs rate times duration, and figure reads prices sent as strings too.
    for (const auto& row : testing::FakeAccount::seeded().pricing) {
        const std::string type = row["keyType"];
        const double rate = type == "NORMAL" ? 5000 : type == "VIP" ? 10000 : 5000;
        auto figure = [](const Json& v) {
            return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
        };
        EXPECT_EQ(figure(row["price"]), rate * figure(row["duration"])) << row.dump();
    }
}

// A change of IP moves a key to another upstream of the pool, never the one it is on.
TEST(FakeServiceReplies, ChangeOfIpMovesTheKeyToAnotherUpstream) {
    // With three upstreams and the key on the first, four changes each land on an upstream other
    // than the current one, and together visit all three.
    testing::FakeService fake;
    fake.with_account([](testing::FakeAccount& a) {
        a.upstream_pool = {"127.0.0.1:1001", "127.0.0.1:1002", "127.0.0.1:1003"};
        a.keys[0].current_proxy = "127.0.0.1:1001";
    });
    auto client = test::client_for(fake);
    const auto key = fake.account().keys[0].proxy_key;
    std::string on = "127.0.0.1:1001";
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto changed = test::run(client->available_proxy(key, std::nullopt));
        ASSERT_TRUE(changed && changed->proxy);
        EXPECT_NE(*changed->proxy, on);
        on = *changed->proxy;
        seen.insert(on);
    }
    // Three distinct upstreams seen, the first one included once the key has moved away from it.
    EXPECT_EQ(seen.size(), 3u);
}

// Without a fixed answer the check-ip page names the caller's own address.
TEST(FakeServiceReplies, CheckIpNamesTheCallerWithoutAFixedAnswer) {
    // With public_ip cleared the fake echoes the caller's address, which over loopback is
    // 127.0.0.1.
    testing::FakeService fake;
    fake.with_account([](testing::FakeAccount& a) { a.public_ip.clear(); });
    auto client = test::client_for(fake);
    auto ip = test::run(client->check_public_ip("0.0.0", std::nullopt));
    ASSERT_TRUE(ip) << ip.error().message;
    EXPECT_EQ(*ip, "127.0.0.1");
}

// A handler may look at the account and the requests: it runs outside the fake's lock.
TEST(FakeServiceReplies, HandlersMayReadTheFake) {
    // The handler reads the account and the request log while its reply is being built.
    testing::FakeService fake;
    fake.on("GET", "/client/pricing", [&](const testing::RecordedRequest&) {
        Json seen{{"keys", fake.account().keys.size()}, {"requests", fake.requests().size()}};
        return std::optional(testing::FakeReply::json(200, Json::array({seen})));
    });
    auto client = test::client_for(fake);
    auto out = test::run(client->request(HttpMethod::Get, "/client/pricing", {}, std::nullopt,
                                         false));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)[0]["keys"], 3);
    // One request is already counted: the current request is recorded before its handler runs.
    EXPECT_EQ((*out)[0]["requests"], 1);
}

} // namespace
} // namespace qm
