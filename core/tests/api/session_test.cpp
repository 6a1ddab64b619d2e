/*
 * Tests how ApiClient keeps and uses credentials. It stores them in a CredentialStore, retries
 * GETs that got no response, and never resends requests that act on the account. It renews an
 * expired session once for all waiting calls, signs out when renewal is refused, and raises
 * session events. The fake service scripts replies per method and path and counts requests. Two
 * store wrappers either inject keychain failures or hold writes until the test releases them.
 * Several tests run calls concurrently on the shared runtime or a dedicated task thread, to show
 * that renewal, keychain writes and sign-ins made meanwhile neither block nor overwrite each
 * other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <future>
#include <thread>

#include "peers/net.hpp"
#include "support.hpp"

namespace qm {
namespace {
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeService;
using testing::RecordedRequest;

// Stands for an OS keychain that can refuse writes or deletes.
class FlakyStore final : public CredentialStore {
public:
    // Atomic because tests flip these while client calls may run on other threads. Each makes the
    // matching call fail with a fixed KeystoreError message; otherwise calls pass through to the
    // memory store.
    std::atomic<bool> fail_save{false}, fail_clear{false};
    Result<std::optional<StoredCredentials>, KeystoreError> load() override { return inner.load(); }
    Result<void, KeystoreError> save(const StoredCredentials& c) override {
        if (fail_save) return std::unexpected(KeystoreError{"locked"});
        return inner.save(c);
    }
    Result<void, KeystoreError> clear() override {
        if (fail_clear) return std::unexpected(KeystoreError{"busy"});
        return inner.clear();
    }
    MemoryCredentialStore inner;
};

// Reads what the store holds now; a failed load throws from value() instead of reading as empty.
std::optional<StoredCredentials> stored(CredentialStore& s) {
    return s.load().value();
}

TEST(ApiClientSession, BaseUrlAndLoginKind) {
    FakeService fake;
    auto store = std::make_shared<MemoryCredentialStore>();
    // Trailing slashes are trimmed from the base, and url joins a path that starts with a slash.
    auto client = ApiClient::create("https://svc.example/api///", store, "1.2.3").value();
    EXPECT_EQ(client->base_url(), "https://svc.example/api");
    EXPECT_EQ(client->url("/client/pricing"), "https://svc.example/api/client/pricing");
    EXPECT_EQ(client->login_kind(), std::nullopt);
    ASSERT_TRUE(client->set_credentials(StoredCredentials::ApiKey{"k"}));
    EXPECT_EQ(client->login_kind(), "apiKey");
    ASSERT_TRUE(client->set_credentials(StoredCredentials::Session{"a", "r"}));
    EXPECT_EQ(client->login_kind(), "session");
    // set_credentials also writes the credentials to the store.
    EXPECT_EQ(stored(*store), StoredCredentials(StoredCredentials::Session{"a", "r"}));

    // A new client picks the stored session up without an event.
    auto again = ApiClient::create("https://svc.example/api", store, "1.2.3").value();
    EXPECT_TRUE(again->is_logged_in());
}

// A request that charges the account or changes a key is sent once: when the service takes it
// and the answer is lost on a connection kept from an earlier request, no layer sends it again on
// a new one. A change of IP is a GET, which libcurl would otherwise send again.
TEST(ApiClientSession, AnActWhoseAnswerIsLostIsNotSentAgain) {
    FakeService fake;
    auto client = test::signed_in_client(fake);
    const std::string key = fake.account().keys[0].proxy_key;
    // Turns each case's result into one shared Result type, keeping only success or the error.
    auto as_json = [](auto result) -> Result<Json, ApiError> {
        if (!result) return std::unexpected(result.error());
        return Json(nullptr);
    };
    struct Case {
        const char* method;
        const char* path;
        std::function<Result<Json, ApiError>()> send;
        std::function<bool()> acted;
    };
    // The starting balance that charged compares against.
    const double balance = 10'000'000;
    const auto first_key_changed = [&] { return fake.account().keys[0].last_change.has_value(); };
    const auto charged = [&] { return fake.account().balance < balance; };
    const Case cases[] = {
        {"POST", "/client/key/buy", [&] { return test::run(client->buy_key("NORMAL", 1, 30)); },
         charged},
        {"POST", "/client/key/renewal", [&] { return test::run(client->renew_key(key, 30)); },
         charged},
        {"GET", "/client/proxy/available",
         [&] { return as_json(test::run(client->available_proxy(key, std::nullopt))); },
         first_key_changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The connection the act would go out on is one kept alive by a call before it.
        ASSERT_TRUE(test::run(client->pricing()));
        // Reset after the pricing call, so every case starts from the same balance and no recorded
        // IP change.
        fake.with_account([&](qm::testing::FakeAccount& account) {
            account.balance = balance;
            account.change_interval = std::chrono::seconds(0);
            account.keys[0].last_change.reset();
        });
        // One reply that carries out the act and then closes without answering. The count shows no
        // resend, and acted shows that the service took the act.
        fake.script(c.method, c.path, FakeReply::close_without_answer().acting(), 1);
        auto sent = c.send();
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, ApiErrorKind::Network);
        EXPECT_EQ(fake.count(c.path), 1u);
        EXPECT_TRUE(c.acted());
        // Drops the scripts, so the next case's pricing call is answered normally.
        fake.clear_scripts();
    }
}

TEST(ApiClientSession, NeedsLoginWithoutCredentialsSendsNothing) {
    FakeService fake;
    auto client = test::client_for(fake);
    // Without credentials the call fails before anything is sent.
    auto user = test::run(client->current_user());
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().kind, ApiErrorKind::NotLoggedIn);
    EXPECT_EQ(user.error().message, "Bạn cần đăng nhập.");
    EXPECT_TRUE(fake.requests().empty());
}

TEST(ApiClientSession, GetRetriesOnlyWithoutAResponse) {
    FakeService fake;
    auto client = test::signed_in_client(fake);
    fake.script("GET", "/client/pricing", FakeReply::close_without_answer());
    fake.script("POST", "/client/gift-code/redeem", FakeReply::close_without_answer());
    fake.script("GET", "/client/provinces", FakeReply::json(500, Json::object()));

    // A GET that gets no response is sent three times in all before failing with the connection
    // message. This one script without a count answered all three tries.
    auto prices = test::run(client->pricing());
    ASSERT_FALSE(prices);
    EXPECT_EQ(prices.error().message,
              "Không kết nối được tới Quillmark. Kiểm tra mạng và thử lại.");
    EXPECT_EQ(fake.count("/client/pricing"), 3u);

    // A POST without a response is not sent again.
    EXPECT_FALSE(test::run(client->redeem_gift_code("X")));
    EXPECT_EQ(fake.count("/client/gift-code/redeem"), 1u);

    auto provinces = test::run(client->provinces());
    ASSERT_FALSE(provinces);
    // A 500 is a response, so it comes back as the error status with no retry.
    EXPECT_EQ(provinces.error().status, 500);
    EXPECT_EQ(fake.count("/client/provinces"), 1u);

    // A body lost after the headers is a response: not retried.
    auto cut =
        FakeReply::json(200, Json::array({Json{{"id", 1}, {"name", std::string(3000, 'x')}}}));
    cut.mode = FakeReply::Mode::CutBody;
    fake.script("GET", "/client/bank-info", cut);
    // The headers arrived, so the cut body is reported as Network but not retried.
    EXPECT_EQ(test::run(client->bank_info()).error().kind, ApiErrorKind::Network);
    EXPECT_EQ(fake.count("/client/bank-info"), 1u);
}

TEST(ApiClientSession, GetRetriesAgainstARefusingServer) {
    const qm::testing::RefusingPort refusing;
    auto client = ApiClient::create("http://127.0.0.1:" + std::to_string(refusing.port()),
                                    std::make_shared<MemoryCredentialStore>(), "1")
                      .value();
    // Shortens the waits between tries, so the retries against the refused port end quickly.
    client->set_retry_delay(10ms);
    auto r = test::run(client->provinces());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiErrorKind::Network);
    // The client holds no credentials, yet the error is Network, not NotLoggedIn, so provinces
    // goes out without them. No response means no status.
    EXPECT_FALSE(r.error().status);
}

// Lost GET exchanges are tried again after the delay, then twice the delay.
TEST(ApiClientSession, GetRetryWaitsGrow) {
    FakeService fake;
    auto client = test::client_for(fake);
    client->set_retry_delay(100ms);
    // Only the first two tries are dropped; the third is answered normally.
    fake.script("GET", "/client/provinces", FakeReply::close_without_answer(), 2);
    auto r = test::run(client->provinces());
    ASSERT_TRUE(r) << r.error().message;
    const auto tries = fake.requests_to("/client/provinces");
    ASSERT_EQ(tries.size(), 3u);
    // Gaps between the fake's receive times: at least 100ms, then at least 200ms.
    EXPECT_GE(tries[1].received - tries[0].received, 100ms);
    EXPECT_GE(tries[2].received - tries[1].received, 200ms);
}

TEST(ApiClientSession, UnauthorizedWithoutLoginLeavesTheSessionAlone) {
    FakeService fake;
    auto client = test::signed_in_client(fake);
    auto events = client->session_events();
    fake.script("GET", "/client/pricing", FakeReply::json(401, Json{{"message", "no"}}));
    // A 401 on pricing comes back as Unauthorized. No renewal is tried, the session stays, and no
    // event is raised.
    auto r = test::run(client->pricing());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiErrorKind::Unauthorized);
    EXPECT_TRUE(client->is_logged_in());
    EXPECT_EQ(fake.count("/auth/refresh"), 0u);
    EXPECT_FALSE(events->try_next());
}

TEST(ApiClientSession, ConcurrentUnauthorizedCallsRenewOnce) {
    FakeService fake;
    auto store = std::make_shared<MemoryCredentialStore>();
    auto client = test::signed_in_client(fake, store);
    auto before = stored(*store);
    // Makes the current access tokens fail, so every call needs a renewal.
    fake.expire_access_tokens();
    // Hold the first answers back a little so that all calls get their 401 together.
    fake.script("GET", "/client/user/current",
                FakeReply::json(401, Json{{"message", "expired"}}).after(150ms), 4);

    std::vector<std::future<Result<UserInfo, ApiError>>> calls;
    // Four calls start at once on the shared runtime and share one renewal.
    for (int i = 0; i < 4; ++i)
        calls.push_back(boost::asio::co_spawn(test::runtime(), client->current_user(),
                                              boost::asio::use_future));
    for (auto& c : calls) {
        auto user = c.get();
        ASSERT_TRUE(user) << user.error().message;
        EXPECT_EQ(user->id, 1001);
    }
    // One renewal served all four calls, and the store now holds its new access token.
    EXPECT_EQ(fake.count("/auth/refresh"), 1u);
    auto after = stored(*store);
    ASSERT_TRUE(after && after->session());
    EXPECT_NE(after->session()->access_token, before->session()->access_token);
    // The renewed token is what the last calls carried.
    auto last = fake.requests_to("/client/user/current").back();
    EXPECT_EQ(last.header("authorization"), "Bearer " + after->session()->access_token);
    auto refresh = fake.requests_to("/auth/refresh").at(0);
    // The renewal request sends only the refresh token in its body, with no accept or
    // authorization header.
    EXPECT_EQ(refresh.json, Json({{"refreshToken", before->session()->refresh_token}}));
    EXPECT_FALSE(refresh.has_header("accept"));
    EXPECT_FALSE(refresh.has_header("authorization"));
}

TEST(ApiClientSession, StillUnauthorizedAfterRenewalExpiresTheSession) {
    FakeService fake;
    auto store = std::make_shared<MemoryCredentialStore>();
    auto client = test::signed_in_client(fake, store);
    auto events = client->session_events();
    // Scripted without a count, so the retry after renewal gets a 401 too.
    fake.script("GET", "/client/key/list-v2", FakeReply::json(401, Json::object()));
    auto r = test::run(client->key_list());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiErrorKind::SessionExpired);
    EXPECT_EQ(r.error().message, "Phiên đăng nhập đã hết hạn, vui lòng đăng nhập lại.");
    EXPECT_EQ(r.error().status, 401);
    // After one renewal, the repeated 401 signs out. The error becomes SessionExpired with status
    // 401, the store is emptied, and an event with true is raised.
    EXPECT_EQ(fake.count("/auth/refresh"), 1u);
    EXPECT_FALSE(client->is_logged_in());
    EXPECT_FALSE(stored(*store));
    EXPECT_EQ(events->try_next(), true);
}

TEST(ApiClientSession, RenewalAnswers) {
    struct Case {
        const char* name;
        FakeReply refresh_reply;
        bool signed_out;
        ApiErrorKind kind;
        std::optional<std::uint16_t> status;
    };
    // A refused refresh token (401 or 400) signs out, with no status. Server trouble, rate
    // limiting, a lost answer, a reply lacking accessToken or an HTML page all keep the session
    // and return the matching error kind.
    const Case cases[] = {
        {"refused 401", FakeReply::json(401, Json{{"message", "bad token"}}), true,
         ApiErrorKind::SessionExpired, std::nullopt},
        {"refused 400", FakeReply::json(400, Json::object()), true, ApiErrorKind::SessionExpired,
         std::nullopt},
        {"server trouble 503", FakeReply::json(503, Json::object()), false, ApiErrorKind::Http,
         503},
        {"rate limited 429", FakeReply::json(429, Json::object()), false, ApiErrorKind::RateLimited,
         429},
        {"request timeout 408", FakeReply::json(408, Json::object()), false, ApiErrorKind::Http,
         408},
        {"no response", FakeReply::close_without_answer(), false, ApiErrorKind::Network,
         std::nullopt},
        {"reply without token", FakeReply::json(200, Json{{"refreshToken", "x"}}), false,
         ApiErrorKind::Parse, std::nullopt},
        {"html reply", FakeReply::raw(200, "text/html", "<html>"), false, ApiErrorKind::Blocked,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service, store and client for each case, so no state carries over.
        FakeService fake;
        auto store = std::make_shared<MemoryCredentialStore>();
        auto client = test::signed_in_client(fake, store);
        auto events = client->session_events();
        fake.expire_access_tokens();
        fake.script("POST", "/auth/refresh", c.refresh_reply);
        auto r = test::run(client->current_user());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_EQ(client->is_logged_in(), !c.signed_out);
        EXPECT_EQ(stored(*store).has_value(), !c.signed_out);
        // try_next gives true for an expiry and nothing when no event was raised.
        EXPECT_EQ(events->try_next(), c.signed_out ? std::optional<bool>(true) : std::nullopt);
        if (c.kind == ApiErrorKind::Parse) {
            EXPECT_EQ(r.error().message, "Phản hồi làm mới phiên không hợp lệ.");
        }
    }
}

TEST(ApiClientSession, RenewalWithoutNewRefreshTokenKeepsTheOld) {
    FakeService fake;
    auto store = std::make_shared<MemoryCredentialStore>();
    auto client = test::signed_in_client(fake, store);
    const std::string old_refresh = stored(*store)->session()->refresh_token;
    fake.expire_access_tokens();
    // Only the access token of a freshly issued pair goes into the reply.
    auto [fresh_access, unused] = fake.issue_tokens();
    fake.script("POST", "/auth/refresh", FakeReply::json(200, Json{{"accessToken", fresh_access}}));
    auto r = test::run(client->current_user());
    ASSERT_TRUE(r) << r.error().message;
    // The old refresh token is kept next to the new access token.
    EXPECT_EQ(stored(*store),
              StoredCredentials(StoredCredentials::Session{fresh_access, old_refresh}));
}

TEST(ApiClientSession, ApiKeyUnauthorizedSignsOut) {
    FakeService fake;
    auto client = test::client_for(fake);
    ASSERT_TRUE(client->set_credentials(StoredCredentials::ApiKey{"wrong-key"}));
    auto events = client->session_events();
    auto r = test::run(client->current_user());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiErrorKind::SessionExpired);
    EXPECT_EQ(r.error().status, 401);
    // An API key is never renewed: its 401 signs out at once, with SessionExpired and status 401.
    EXPECT_EQ(fake.count("/auth/refresh"), 0u);
    // The key goes out in the user-api-key header.
    EXPECT_EQ(fake.requests_to("/client/user/current").at(0).header("user-api-key"), "wrong-key");
    EXPECT_EQ(events->try_next(), true);
    EXPECT_FALSE(client->is_logged_in());
}

// A 401 that speaks of credentials the user has since replaced must not sign the new ones out.
TEST(ApiClientSession, UnauthorizedForReplacedCredentialsRetriesWithTheCurrentOnes) {
    FakeService fake;
    auto client = test::client_for(fake);
    ASSERT_TRUE(client->set_credentials(StoredCredentials::ApiKey{"old-key"}));
    const std::string good_key = fake.account().api_key;
    // The exchange lets only the first request with the old key get the 401; later requests fall
    // through to the normal answer.
    std::atomic<bool> first{true};
    fake.on("GET", "/client/user/current",
            [&](const RecordedRequest& r) -> std::optional<FakeReply> {
                if (r.header("user-api-key") == "old-key" && first.exchange(false)) {
                    EXPECT_TRUE(client->set_credentials(
                        StoredCredentials::ApiKey{good_key})); // signed in meanwhile
                    return FakeReply::json(401, Json::object());
                }
                // nullopt leaves the request to the fake's normal handling.
                return std::nullopt;
            });
    auto events = client->session_events();
    auto r = test::run(client->current_user());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(client->login_kind(), "apiKey");
    // The call went out again with the key set meanwhile and succeeded without a sign-out.
    EXPECT_EQ(fake.requests_to("/client/user/current").back().header("user-api-key"), good_key);
    EXPECT_EQ(events->try_next(), false); // the sign-in, and no expiry after it
    EXPECT_FALSE(events->try_next());
}

// A charge answered 401 goes out again only under the sign-in it was made under: after a renewal
// of that session's tokens it does; after another sign-in it does not, since that account never
// asked for it.
TEST(ApiClientSession, AChargeAnsweredUnauthorizedIsNotSentForAnotherSignIn) {
    struct Case {
        const char* name;
        std::function<void(FakeService&, ApiClient&)> meanwhile;
        std::size_t sent;
        std::optional<ApiErrorKind> error;
    };
    const Case cases[] = {
        {"the same session renewed its tokens",
         [](FakeService& fake, ApiClient& client) {
             fake.expire_access_tokens();
             ASSERT_TRUE(test::run(client.current_user()));
             ASSERT_EQ(fake.count("/auth/refresh"), 1u);
         },
         2, std::nullopt},
        {"another sign-in",
         [](FakeService& fake, ApiClient& client) {
             // Clearing first makes this a separate sign-in, even though the tokens come from the
             // same account.
             client.clear_credentials();
             auto [access, refresh] = fake.issue_tokens();
             ASSERT_TRUE(client.set_credentials(StoredCredentials::Session{access, refresh}));
         },
         1, ApiErrorKind::NotLoggedIn},
        {"another sign-in with an API key",
         [](FakeService& fake, ApiClient& client) {
             ASSERT_TRUE(client.set_credentials(StoredCredentials::ApiKey{fake.account().api_key}));
         },
         1, ApiErrorKind::NotLoggedIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService fake;
        auto client = test::signed_in_client(fake);
        const double balance = fake.account().balance;
        // The gate holds the 401 reply until the case's meanwhile step has run.
        auto gate = std::make_shared<qm::testing::FakeGate>();
        fake.script("POST", "/client/key/buy",
                    FakeReply::json(401, Json{{"message", "Unauthorized"}}).held_by(gate), 1);
        auto bought = boost::asio::co_spawn(test::runtime(), client->buy_key("NORMAL", 1, 30),
                                            boost::asio::use_future);
        // Waits until the buy request is held at the gate.
        ASSERT_TRUE(gate->wait_until_held(1));
        // Runs while the buy call still waits for its answer.
        c.meanwhile(fake, *client);
        gate->release();
        // Bounds the wait, so a hang fails the test instead of blocking it.
        ASSERT_EQ(bought.wait_for(20s), std::future_status::ready);
        auto reply = bought.get();
        // Two sends when the same session was renewed, one when another sign-in took over.
        EXPECT_EQ(fake.count("/client/key/buy"), c.sent);
        if (c.error) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().kind, *c.error);
            EXPECT_EQ(reply.error().message, "Bạn cần đăng nhập.");
            EXPECT_EQ(fake.account().balance, balance) << "nothing charged to the new sign-in";
            EXPECT_TRUE(client->is_logged_in()) << "the new sign-in stays";
        } else {
            EXPECT_TRUE(reply) << reply.error().message;
            EXPECT_LT(fake.account().balance, balance);
        }
    }
}

TEST(ApiClientSession, RenewalDoesNotOverwriteANewSignIn) {
    FakeService fake;
    auto store = std::make_shared<MemoryCredentialStore>();
    auto client = test::signed_in_client(fake, store);
    fake.expire_access_tokens();
    const StoredCredentials api_key = StoredCredentials::ApiKey{fake.account().api_key};
    // During the renewal the handler signs in with the account's API key, then refuses the old
    // refresh token.
    fake.on("POST", "/auth/refresh", [&](const RecordedRequest&) -> std::optional<FakeReply> {
        EXPECT_TRUE(client->set_credentials(api_key));
        return FakeReply::json(401, Json::object()); // the old refresh token is dead
    });
    auto r = test::run(client->current_user());
    // Checked before the call's result, so the state is reported even if the call failed.
    EXPECT_EQ(client->login_kind(), "apiKey");
    EXPECT_EQ(stored(*store), api_key);
    // The refusal spoke of the replaced session: the call goes on with the new sign-in.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(fake.requests_to("/client/user/current").back().header("user-api-key"),
              fake.account().api_key);
}

// A keyring that asks the person: once armed, its writes wait until the test lets them go.
class WaitingStore final : public CredentialStore {
public:
    std::atomic<bool> armed{false};
    std::promise<void> entered;
    std::promise<void> release;
    Result<std::optional<StoredCredentials>, KeystoreError> load() override { return inner.load(); }
    Result<void, KeystoreError> save(const StoredCredentials& c) override {
        // The exchange holds only the first save after arming. entered tells the test that the
        // save has started, and the wait blocks the saving thread until release is set.
        if (armed.exchange(false)) {
            entered.set_value();
            release.get_future().wait();
        }
        return inner.save(c);
    }
    Result<void, KeystoreError> clear() override { return inner.clear(); }
    MemoryCredentialStore inner;
};

// Polls for what a store call running elsewhere leaves behind.
template <class Pred> bool eventually(Pred pred) {
    // Up to 500 tries 10ms apart, about five seconds, then one last check.
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// While a renewal's keychain write waits for the person, nothing else does: not the task thread
// that ran the request, not that request, which goes on with the renewed session at once, and
// not another signed-in call. The write follows, in order with a sign-out made meanwhile.
class RenewalWhileTheKeychainAsks : public ::testing::Test {
protected:
    void SetUp() override {
        // Signed in before the keychain executor is set and before arming, so the sign-in's own
        // save is not held.
        client = test::signed_in_client(fake, store);
        // Store writes run on the one-thread keychain pool, not on the thread that ran the
        // request.
        client->set_keychain_executor(keychain.get_executor());
        // The work guard keeps run from returning while no task is queued.
        task_thread = std::thread([this] { tasks.run(); });
        fake.expire_access_tokens();
        store->armed = true;
        first = boost::asio::co_spawn(tasks, client->current_user(), boost::asio::use_future);
        // Returns once the renewal's save is held on the keychain thread.
        ASSERT_EQ(store->entered.get_future().wait_for(10s), std::future_status::ready);
    }
    void TearDown() override {
        // A promise can be set only once, so it is released here only if the test has not done so.
        if (!released) store->release.set_value();
        // Joining waits for held and queued store writes. Dropping the guard then lets the task
        // thread's run return.
        keychain.join();
        work.reset();
        task_thread.join();
    }
    void release() {
        released = true;
        store->release.set_value();
    }

    FakeService fake;
    std::shared_ptr<WaitingStore> store = std::make_shared<WaitingStore>();
    std::shared_ptr<ApiClient> client;
    boost::asio::thread_pool keychain{1};
    boost::asio::io_context tasks{1}; // one task thread
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(tasks);
    std::thread task_thread;
    std::future<Result<UserInfo, ApiError>> first;
    bool released = false;
};

TEST_F(RenewalWhileTheKeychainAsks, CallsGoOnWithTheRenewedSessionAndTheWriteFollows) {
    // The first call completes while its renewal's write is still held.
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the request waited for the write";
    auto answer = first.get();
    EXPECT_TRUE(answer) << answer.error().message;
    auto other = boost::asio::co_spawn(tasks, client->key_list(), boost::asio::use_future);
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << "another call waited";
    EXPECT_TRUE(other.get());
    EXPECT_EQ(fake.count("/auth/refresh"), 1u);
    const auto renewed = fake.requests_to("/client/user/current").back().header("authorization");
    // The second call carries the same renewed token, and no second renewal was made.
    EXPECT_EQ(fake.requests_to("/client/key/list-v2").back().header("authorization"), renewed);

    release();
    // Once released, the held write stores the renewed session.
    ASSERT_TRUE(eventually([&] {
        auto kept = stored(*store);
        return kept && kept->session() && "Bearer " + kept->session()->access_token == renewed;
    })) << "the renewed session was not stored";
}

TEST_F(RenewalWhileTheKeychainAsks, ASignOutMeanwhileIsWhatTheStoreKeeps) {
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    // The sign-out runs on its own thread.
    auto signed_out = std::async(std::launch::async, [&] { client->clear_credentials(); });
    std::this_thread::sleep_for(100ms); // the sign-out comes to the store while the write waits
    release();
    ASSERT_EQ(signed_out.wait_for(10s), std::future_status::ready);
    keychain.join();
    EXPECT_FALSE(client->is_logged_in());
    // The store ends empty, so the sign-out's clear was applied after the held save.
    EXPECT_EQ(stored(*store), std::nullopt);
}

// The service rotates the refresh token as soon as it reads the renewal, and other callers
// wait on that renewal: a caller that gives up must not drop the new tokens on the floor.
TEST(ApiClientSession, RenewalOutlivesACancelledCaller) {
    using namespace boost::asio::experimental::awaitable_operators;
    FakeService fake;
    auto store = std::make_shared<MemoryCredentialStore>();
    auto client = test::signed_in_client(fake, store);
    fake.expire_access_tokens();
    fake.revoke_refresh_tokens(); // the old refresh token is spent once the renewal is read
    auto [access, refresh] = fake.issue_tokens();
    // The renewal's answer comes after 1500ms, well after the caller's 300ms timer.
    fake.script("POST", "/auth/refresh",
                FakeReply::json(200, Json{{"accessToken", access}, {"refreshToken", refresh}})
                    .after(1500ms),
                1);

    auto raced = test::run([&]() -> boost::asio::awaitable<std::size_t> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
        auto result =
            co_await (client->current_user() || timer.async_wait(boost::asio::use_awaitable));
        // Index 1 means the timer finished first.
        co_return result.index();
    }());
    EXPECT_EQ(raced, 1u); // the caller gave up while the renewal was out

    // The new pair is stored although the caller gave up.
    EXPECT_EQ(stored(*store), StoredCredentials(StoredCredentials::Session{access, refresh}));
    auto user = test::run(client->current_user());
    ASSERT_TRUE(user) << user.error().message;
    // The next call uses the stored tokens, so there is still only one renewal.
    EXPECT_EQ(fake.count("/auth/refresh"), 1u);
    EXPECT_TRUE(client->is_logged_in());
}

TEST(ApiClientSession, KeychainFailures) {
    FakeService fake;
    auto store = std::make_shared<FlakyStore>();
    auto client = test::client_for(fake, store);
    ASSERT_TRUE(client->set_credentials(StoredCredentials::ApiKey{"first"}));
    auto events = client->session_events();

    store->fail_save = true;
    // A refused save fails set_credentials with kind Parse and the store's message appended.
    auto r = client->set_credentials(StoredCredentials::ApiKey{"second"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiErrorKind::Parse);
    EXPECT_EQ(r.error().message, "không truy cập được kho mật khẩu của hệ điều hành: locked");
    fake.script("POST", "/client/gift-code/redeem", FakeReply::json(200, Json::object()));
    ASSERT_TRUE(test::run(client->redeem_gift_code("C")));
    // The earlier key stays in use, and no event is raised.
    EXPECT_EQ(fake.requests_to("/client/gift-code/redeem").at(0).header("user-api-key"), "first");
    EXPECT_FALSE(events->try_next());

    store->fail_clear = true;
    // A refused clear still signs out in memory and raises an event with false.
    client->clear_credentials();
    EXPECT_FALSE(client->is_logged_in());
    EXPECT_EQ(events->try_next(), false);
}

TEST(ApiClientSession, RenewedSessionStaysInMemoryWhenTheKeychainRefuses) {
    FakeService fake;
    auto store = std::make_shared<FlakyStore>();
    auto client = test::signed_in_client(fake, store);
    fake.expire_access_tokens();
    store->fail_save = true;
    // The renewal succeeds even though its save fails.
    auto r = test::run(client->current_user());
    ASSERT_TRUE(r) << r.error().message;
    auto again = test::run(client->current_user());
    EXPECT_TRUE(again);
    // The renewed session is used from memory: one renewal for both calls.
    EXPECT_EQ(fake.count("/auth/refresh"), 1u);
}

TEST(ApiClientSession, EventsReachWaitingListeners) {
    FakeService fake;
    auto client = test::client_for(fake);
    auto events = client->session_events();
    // A listener already waiting receives the expiry event.
    auto waiting = boost::asio::co_spawn(test::runtime(), events->next(), boost::asio::use_future);
    client->expire_session();
    EXPECT_EQ(waiting.get(), true);
    // Twenty sign-outs queue events while no one reads them.
    for (int i = 0; i < 20; ++i)
        client->clear_credentials();
    int received = 0;
    while (events->try_next())
        ++received;
    EXPECT_EQ(received, 16); // the oldest were dropped
}

} // namespace
} // namespace qm
