// The sign-in commands over the real service client, the real state and the fake service.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "commands/google_sign_in.hpp"
#include "commands/sign_in.hpp"
#include "keystore/keychain_store.hpp"
#include "logging/logging.hpp"
#include "oauth/pkce.hpp"
#include "peers/child_process.hpp"
#include "peers/keyring_daemon.hpp"
#include "support.hpp"

namespace qm::commands {
namespace {

using qm::testing::FakeReply;
using namespace std::chrono_literals;

// A memory store that can be told to refuse writes.
class SwitchableStore final : public CredentialStore {
public:
    // Reads always go to the memory store, even while writes are refused, so a test can compare
    // what is held before and after a refused write.
    Result<std::optional<StoredCredentials>, KeystoreError> load() override {
        return memory_.load();
    }
    Result<void, KeystoreError> save(const StoredCredentials& credentials) override {
        // A refused save leaves the memory store untouched and returns the "locked" error, which
        // AFailingStoreKeepsThePreviousCredentials later finds inside the command's message.
        if (refuse) return unexpected(KeystoreError{"locked"});
        return memory_.save(credentials);
    }
    // Clearing is never refused, so tests can still sign out or reset between cases while `refuse`
    // is set.
    Result<void, KeystoreError> clear() override { return memory_.clear(); }
    // Atomic because the test thread flips it while the commands, spawned on the runtime's
    // threads, call save.
    std::atomic<bool> refuse{false};

private:
    MemoryCredentialStore memory_;
};

// The records of one logger, for the time of a test.
class LogCapture {
public:
    // Adds a 64-record ring sink to the named logger and raises it to info, so info records such
    // as "signed in" reach the sink whatever the logger's level was; the old level is kept to
    // restore it.
    explicit LogCapture(std::string_view target)
        : logger_(qm::logger(target))
        , level_(logger_.level()) {
        logger_.sinks().push_back(sink_);
        logger_.set_level(spdlog::level::info);
    }
    ~LogCapture() {
        // Pops the last sink, which is this capture's own only while no other sink was pushed
        // after it; a capture declared inside a loop body adds and removes its sink on each pass.
        logger_.sinks().pop_back();
        logger_.set_level(level_);
    }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    // Compares each record's raw payload to the whole text, so "signed in" matches only that exact
    // message, not a line that contains it or its formatted form.
    bool has(std::string_view text) const {
        for (const auto& raw : sink_->last_raw())
            if (std::string_view(raw.payload.data(), raw.payload.size()) == text) return true;
        return false;
    }

private:
    spdlog::logger& logger_;
    spdlog::level::level_enum level_;
    // Holds at most the last 64 records; older ones drop out of both lines() and has().
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

class SignIn : public test::StateFixture {
protected:
    // The client is rebuilt on the switchable store so a test can refuse writes; the `store` it
    // uses is already built here, since default member initializers run before the constructor
    // body. Dereferencing the created client assumes that creation succeeds.
    SignIn() {
        api = *ApiClient::create(fake.base_url(), store, "1.2.3");
        api->set_retry_delay(20ms);
    }
    // Reads what the store holds now; calling value() assumes the load itself succeeds, which
    // SwitchableStore never refuses.
    std::optional<StoredCredentials> held() { return store->load().value(); }

    std::shared_ptr<SwitchableStore> store = std::make_shared<SwitchableStore>();
};

TEST_F(SignIn, RequestBodiesAsTheServiceGetsThem) {
    // Signs in first because the two activate-phone calls need a user; the check at the end
    // expects an authorization header on exactly those paths.
    sign_in();
    for (const char* path :
         {"/auth/login", "/auth/verify-otp", "/auth/register", "/auth/forgot-password",
          "/auth/reset-password", "/auth/activate-phone", "/auth/activate-phone/verify"})
        fake.script("POST", path, FakeReply::json(200, {{"message", "ok"}}));
    // A no-break space, an ideographic space and an ASCII space, to show that trimming reaches
    // Unicode blanks as well as ASCII ones.
    const std::string blanks = "\u00A0\u3000 ";
    struct Case {
        const char* name;
        std::function<SignInResult()> call;
        const char* path;
        Json body;
    };
    AppState& s = *state;
    // The expected bodies show the rule: identifiers, codes, emails and phones are trimmed;
    // passwords, new passwords and refCode go as given; an empty refCode or showName is left out,
    // but an empty TOTP code is still sent while std::nullopt omits it.
    const std::vector<Case> cases = {
        {"phone trimmed, inner blanks kept",
         [&] { return login_phone(s, blanks + "0900 000" + blanks, false); },
         "/auth/login",
         {{"identifier", "0900 000"}, {"loginMethod", "otp"}}},
        {"phone resend",
         [&] { return login_phone(s, "0900", true); },
         "/auth/login",
         {{"identifier", "0900"}, {"loginMethod", "otp"}, {"forceResendOtp", true}}},
        {"password untrimmed, no totp",
         [&] { return login_password(s, " demo ", " pw ", std::nullopt); },
         "/auth/login",
         {{"identifier", "demo"}, {"password", " pw "}}},
        {"empty totp",
         [&] { return login_password(s, "demo", "pw", ""); },
         "/auth/login",
         {{"identifier", "demo"}, {"password", "pw"}, {"totpCode", ""}}},
        {"totp",
         [&] { return login_password(s, "demo", "pw", "x"); },
         "/auth/login",
         {{"identifier", "demo"}, {"password", "pw"}, {"totpCode", "x"}}},
        {"otp, empty refCode",
         [&] { return verify_otp(s, " id ", blanks + "123" + blanks, ""); },
         "/auth/verify-otp",
         {{"identifier", "id"}, {"code", "123"}}},
        {"otp, refCode as it came",
         [&] { return verify_otp(s, "id", "1", " R1 "); },
         "/auth/verify-otp",
         {{"identifier", "id"}, {"code", "1"}, {"refCode", " R1 "}}},
        {"register, empty optionals",
         [&] { return register_account(s, " e@x.vn ", "pw ", "", ""); },
         "/auth/register",
         {{"email", "e@x.vn"}, {"password", "pw "}}},
        {"register, all",
         [&] { return register_account(s, "e@x.vn", "pw", "Tên", "R"); },
         "/auth/register",
         {{"email", "e@x.vn"}, {"password", "pw"}, {"showName", "Tên"}, {"refCode", "R"}}},
        {"forgot",
         [&] { return forgot_password(s, " e@x.vn" + blanks); },
         "/auth/forgot-password",
         {{"email", "e@x.vn"}}},
        {"reset as otpCode",
         [&] { return reset_password(s, " e ", " 111 ", " np "); },
         "/auth/reset-password",
         {{"email", "e"}, {"otpCode", "111"}, {"newPassword", " np "}}},
        {"activate",
         [&] { return activate_phone(s, " 0911 "); },
         "/auth/activate-phone",
         {{"phone", "0911"}}},
        {"activate verify",
         [&] { return activate_phone_verify(s, " 0911 ", " 22 "); },
         "/auth/activate-phone/verify",
         {{"phone", "0911"}, {"code", "22"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so the single request checked below is the one this case sent.
        fake.clear_requests();
        auto answer = run(c.call());
        ASSERT_TRUE(answer) << answer.error().message;
        const auto sent = fake.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].path, c.path);
        EXPECT_EQ(sent[0].json, c.body);
        // starts_with covers both "/auth/activate-phone" and its "/verify" path, the only cases
        // expected to carry authorization.
        EXPECT_EQ(sent[0].has_header("authorization"),
                  std::string_view(c.path).starts_with("/auth/activate-phone"));
    }
}

TEST_F(SignIn, PhoneActivationNeedsASignedInUser) {
    // Without a prior sign-in both activation calls fail as notLoggedIn before any request leaves,
    // as the zero request count confirms.
    auto answer = run(activate_phone(*state, "0911"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, "notLoggedIn");
    EXPECT_FALSE(run(activate_phone_verify(*state, "0911", "1")));
    EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(SignIn, RepliesAreAnsweredWithoutTheirTokens) {
    struct Case {
        const char* name;
        FakeReply reply;
        bool stored;
        Json answer;
    };
    const Json user{{"id", 7}};
    // Only a reply with both tokens as strings is stored; every answer drops the tokens and
    // apiKey, keeps the reply's other fields and sets loggedIn itself, overriding a loggedIn the
    // service sent.
    const std::vector<Case> cases = {
        {"both tokens",
         FakeReply::json(
             200, {{"accessToken", "a1"}, {"refreshToken", "r1"}, {"apiKey", "k"}, {"user", user}}),
         true,
         {{"user", user}, {"loggedIn", true}}},
        {"access token only",
         FakeReply::json(200, {{"accessToken", "a1"}, {"otpSent", true}}),
         false,
         {{"otpSent", true}, {"loggedIn", false}}},
        {"refresh token not text",
         FakeReply::json(200, {{"accessToken", "a1"}, {"refreshToken", 5}}),
         false,
         {{"loggedIn", false}}},
        {"empty body", FakeReply::raw(200, "application/json", ""), false, {{"loggedIn", false}}},
        {"an array", FakeReply::json(200, Json::array({1, 2})), false, {{"loggedIn", false}}},
        {"its own loggedIn",
         FakeReply::json(200, {{"loggedIn", true}, {"need2fa", true}}),
         false,
         {{"need2fa", true}, {"loggedIn", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Credentials, events and scripts are reset so one case's stored session or event cannot
        // carry into the next.
        api->clear_credentials();
        events->clear();
        fake.clear_scripts();
        fake.script("POST", "/auth/login", c.reply);
        // Declared inside the loop so has("signed in") sees only this case's records.
        LogCapture log("commands");
        auto answer = run(login_password(*state, "demo", "pw", std::nullopt));
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, c.answer);
        // Searches the whole serialized answer, so the token text may not appear under any key.
        EXPECT_EQ(answer->dump().find("a1"), std::string::npos);
        EXPECT_EQ(held().has_value(), c.stored);
        EXPECT_EQ(api->is_logged_in(), c.stored);
        EXPECT_EQ(events->payloads("session-changed"),
                  c.stored ? std::vector<std::string>{"true"} : std::vector<std::string>{});
        EXPECT_EQ(log.has("signed in"), c.stored);
        if (c.stored) {
            // Only the access and refresh tokens are kept; the reply's apiKey is not stored.
            EXPECT_EQ(held(), StoredCredentials(StoredCredentials::Session{"a1", "r1"}));
        }
    }
}

TEST_F(SignIn, AFailingStoreKeepsThePreviousCredentials) {
    sign_in();
    const auto before = held();
    // Set after sign_in so the earlier session stays in the memory store as the value to compare
    // against.
    store->refuse = true;
    events->clear();
    fake.script("POST", "/auth/verify-otp",
                FakeReply::json(200, {{"accessToken", "a2"}, {"refreshToken", "r2"}}));
    auto answer = run(verify_otp(*state, "demo", "1", std::nullopt));
    ASSERT_FALSE(answer);
    // The refused write surfaces as a "parse" error carrying the store's text, with no
    // session-changed event, while both the store and the client keep the previous session.
    EXPECT_EQ(answer.error().kind, "parse");
    EXPECT_NE(answer.error().message.find("locked"), std::string::npos);
    EXPECT_TRUE(events->events().empty());
    EXPECT_EQ(held(), before);
    EXPECT_TRUE(api->is_logged_in());
}

TEST_F(SignIn, UserApiKey) {
    // A 16-character key; `substr(1)` below makes it 15, which is rejected as kBadApiKey before
    // any request, even though blanks surround it and are trimmed first.
    const std::string key16 = "qmk_0123456789ab";
    fake.with_account([&](auto& a) { a.api_key = key16; });
    const std::string blanks = "\u00A0 \u3000";
    {
        SCOPED_TRACE("15 bytes");
        auto answer = run(sign_in_with_api_key(*state, blanks + key16.substr(1) + blanks));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, "validation");
        EXPECT_EQ(answer.error().message, sign_in_messages::kBadApiKey);
        EXPECT_EQ(fake.requests().size(), 0u);
    }
    struct Case {
        const char* name;
        std::optional<FakeReply> reply;
        // nullptr marks the case that signs in; that case scripts no reply, so the fake answers
        // from the account whose api_key was set above.
        const char* kind; // nullptr: signed in
        std::optional<std::uint16_t> status;
    };
    const std::vector<Case> cases = {
        {"401", FakeReply::json(401, {{"message", "Unauthorized"}}), "unauthorized", std::nullopt},
        {"403", FakeReply::json(403, {{"message", "Tài khoản bị khoá"}}), "http", 403},
        {"no user", FakeReply::json(200, Json::array()), "parse", std::nullopt},
        {"success", std::nullopt, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_scripts();
        fake.clear_requests();
        events->clear();
        if (c.reply) fake.script("GET", "/client/user/current", *c.reply);
        LogCapture log("commands");
        auto answer = run(sign_in_with_api_key(*state, blanks + key16 + blanks));
        const auto sent = fake.requests_to("/client/user/current");
        // Every case sends exactly one GET with the trimmed key in user-api-key and neither an
        // accept nor an authorization header.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].header("user-api-key"), key16);
        EXPECT_FALSE(sent[0].has_header("accept"));
        EXPECT_FALSE(sent[0].has_header("authorization"));
        if (c.kind) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().kind, c.kind);
            // Only a 401 is reported with kRefusedApiKey; other failures keep their own messages,
            // and only the 403 case checks the status.
            if (std::string_view(c.kind) == "unauthorized") {
                EXPECT_EQ(answer.error().message, sign_in_messages::kRefusedApiKey);
            }
            if (c.status) {
                EXPECT_EQ(answer.error().status, c.status);
            }
            EXPECT_FALSE(held());
            EXPECT_TRUE(events->events().empty());
        } else {
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(*answer, (Json{{"loggedIn", true}}));
            // The key itself is stored rather than a session, and, unlike a password sign-in, no
            // "signed in" record is logged.
            EXPECT_EQ(held(), StoredCredentials(StoredCredentials::ApiKey{key16}));
            EXPECT_EQ(events->payloads("session-changed"), std::vector<std::string>{"true"});
            EXPECT_FALSE(log.has("signed in"));
        }
    }
}

// --- Google ----------------------------------------------------------------------------------

class GoogleCommand : public SignIn {
protected:
    // The browser: curl follows the address (or the test drives the port by hand).
    GoogleSignInHooks hooks(bool follow = true) {
        // open_browser records each address under the mutex because it runs on a runtime thread
        // while the test thread reads `addresses`; with `follow` it starts curl, whose page goes
        // to page_file(n) for the n-th address, and it returns success without waiting for curl.
        GoogleSignInHooks h;
        h.open_browser =
            [this,
             follow](std::string address) -> boost::asio::awaitable<Result<void, std::string>> {
            std::lock_guard lock(mutex);
            addresses.push_back(address);
            if (follow)
                curls.push_back(
                    std::make_unique<qm::testing::ChildProcess>(qm::testing::ChildProcess::Options{
                        .argv = {"curl", "-sL", "-o", page_file(addresses.size()).string(),
                                 address}}));
            co_return Result<void, std::string>{};
        };
        h.show_main_window = [this] { ++shown; };
        return h;
    }
    // The page the browser opened `n`-th was shown, once it has it.
    std::string page(std::size_t n) {
        // Takes the n-th curl under the lock and waits up to 30 s outside it; `at` throws for a
        // page that was never fetched, as with hooks(false).
        std::unique_ptr<qm::testing::ChildProcess>* curl = nullptr;
        {
            std::lock_guard lock(mutex);
            curl = &curls.at(n - 1);
        }
        (*curl)->wait(30s);
        std::ifstream in(page_file(n));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path page_file(std::size_t n) const {
        return pages.path() / ("page" + std::to_string(n));
    }
    // Spawns google_sign_in on the runtime's executor and returns a future, so the test thread can
    // block on its answer or drive the callback port meanwhile.
    std::future<Result<Json, AppError>> start(GoogleSignInHooks h) {
        return boost::asio::co_spawn(runtime->executor(), google_sign_in(*state, std::move(h)),
                                     boost::asio::use_future);
    }
    std::uint16_t wait_for_port(std::size_t n) {
        // Polls up to 500 times, 10 ms apart (about 5 s), for the n-th address; 13 is the length
        // of "desktop_port=", and stoi stops at the first non-digit, so
        // "...desktop_port=43127&x=1" yields 43127. On a timeout it records a failure and returns
        // 0.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex);
                if (addresses.size() >= n) {
                    const auto& a = addresses[n - 1];
                    return static_cast<std::uint16_t>(
                        std::stoi(a.substr(a.find("desktop_port=") + 13)));
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the browser was not opened";
        return 0;
    }
    // True when the state's Google cancel slot holds nothing, which each test expects once every
    // sign-in it started has ended.
    bool slot_empty() { return !*state->lock_google_cancel(); }
    // Sends one callback request by hand and reads the answer to its end.
    static void callback(std::uint16_t port, const std::string& query) {
        // curl discards the body but still reads the answer to its end, and exit code 0 shows the
        // request completed.
        auto r = qm::testing::run_command(
            {"curl", "-s", "-o", "/dev/null",
             "http://127.0.0.1:" + std::to_string(port) + "/callback?" + query});
        EXPECT_EQ(r.exit_code, 0);
    }

    // Guards `addresses` and `curls`, which the browser hook fills from runtime threads while
    // page() and wait_for_port() read them from the test thread.
    std::mutex mutex;
    std::vector<std::string> addresses;
    std::vector<std::unique_ptr<qm::testing::ChildProcess>> curls;
    qm::testing::TempDir pages;
    std::atomic<int> shown{0};
};

constexpr std::string_view kSignedInPage = "Đăng nhập thành công";
constexpr std::string_view kFailedPage = "Đăng nhập chưa thành công";

TEST_F(GoogleCommand, SignsInThroughTheBrowser) {
    LogCapture log("commands");
    // With curl following the redirects, the whole flow runs unattended: the fake's Google page,
    // the callback to the local port, and the code exchange.
    auto answer = start(hooks()).get();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->at("loggedIn"), true);
    EXPECT_FALSE(answer->contains("accessToken"));
    EXPECT_TRUE(held() && held()->session());
    EXPECT_EQ(events->payloads("session-changed"), std::vector<std::string>{"true"});
    EXPECT_TRUE(log.has("signed in"));
    EXPECT_EQ(shown.load(), 1);
    EXPECT_TRUE(slot_empty());
    const auto page = fake.requests_to("/auth/google");
    ASSERT_EQ(page.size(), 1u);
    // The first query parameter is the tenant, here the fake's host; the third is the PKCE
    // challenge, which must match the challenge derived from the verifier sent with the exchange.
    EXPECT_EQ(page[0].query[0].second, "127.0.0.1"); // the tenant: the fake's host
    const auto exchange = fake.requests_to("/auth/google/desktop-exchange");
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_EQ(oauth::challenge_for(exchange[0].json->at("verifier").get<std::string>()),
              page[0].query[2].second);
}

TEST_F(GoogleCommand, ANewerSignInCancelsTheEarlierOneOnly) {
    auto first = start(hooks(false));
    // Waiting until the first browser opens ensures the first sign-in is already in the slot when
    // the second starts and cancels it.
    wait_for_port(1);
    auto second = start(hooks(false));
    const auto second_port = wait_for_port(2);
    auto first_answer = first.get();
    ASSERT_FALSE(first_answer);
    EXPECT_EQ(first_answer.error().kind, "http");
    EXPECT_EQ(first_answer.error().message, oauth::oauth_messages::kCancelled);
    // The first one's clean-up left the second one waiting in the slot.
    EXPECT_FALSE(slot_empty());
    // The exchange is scripted without tokens, so the second sign-in completes but stores nothing;
    // the reply's other fields pass through with loggedIn false.
    fake.script("POST", "/auth/google/desktop-exchange", FakeReply::json(200, {{"note", "x"}}));
    callback(second_port, "code=zzz");
    auto second_answer = second.get();
    ASSERT_TRUE(second_answer) << second_answer.error().message;
    // An exchange without tokens signs nobody in.
    EXPECT_EQ(*second_answer, (Json{{"note", "x"}, {"loggedIn", false}}));
    EXPECT_FALSE(held());
    // Both sign-ins, the cancelled one and the answered one, brought the window back.
    EXPECT_EQ(shown.load(), 2);
    EXPECT_TRUE(slot_empty());
}

TEST_F(GoogleCommand, CancelWhileWaiting) {
    // With nothing pending, cancelling changes nothing and leaves the slot empty.
    cancel_google_sign_in(*state); // nothing pending: nothing happens
    EXPECT_TRUE(slot_empty());
    auto pending = start(hooks(false));
    wait_for_port(1);
    EXPECT_FALSE(slot_empty());
    cancel_google_sign_in(*state);
    auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, "http");
    EXPECT_EQ(answer.error().message, "Đã huỷ đăng nhập Google.");
    EXPECT_EQ(shown.load(), 1);
    EXPECT_TRUE(slot_empty());
    EXPECT_TRUE(events->events().empty());
}

// "Hủy" while the service holds its answer to the code: the sign-in ends there, and the answer
// that comes afterwards signs nobody in.
TEST_F(GoogleCommand, CancelWhileTheCodeIsExchanged) {
    // The gate holds the exchange reply inside the fake, so the cancel arrives while the service
    // has not answered yet.
    auto gate = std::make_shared<qm::testing::FakeGate>();
    auto [access, refresh] = fake.issue_tokens();
    fake.script(
        "POST", "/auth/google/desktop-exchange",
        FakeReply::json(200, {{"accessToken", access}, {"refreshToken", refresh}}).held_by(gate),
        1);
    auto pending = start(hooks());
    ASSERT_TRUE(gate->wait_until_held(1));
    cancel_google_sign_in(*state);
    // The limit only ends a hang: the answer is still held.
    const auto ended = pending.wait_for(30s);
    // Released before the status assert so a failed wait cannot leave the fake's reply held.
    gate->release();
    ASSERT_EQ(ended, std::future_status::ready) << "the cancel waited for the service";
    auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, "http");
    EXPECT_EQ(answer.error().message, "Đã huỷ đăng nhập Google.");
    EXPECT_NE(page(1).find(kFailedPage), std::string::npos);
    // The answer has left the service by now, and nothing came of it.
    ASSERT_TRUE(test::eventually([&] { return gate->held() == 0; }));
    EXPECT_FALSE(held());
    EXPECT_FALSE(api->is_logged_in());
    EXPECT_TRUE(events->events().empty());
    EXPECT_EQ(shown.load(), 1);
    EXPECT_TRUE(slot_empty());
}

// One keychain thread, which a test can keep busy as a keyring prompt would.
class GoogleOnOneKeychainThread : public GoogleCommand {
protected:
    GoogleOnOneKeychainThread() {
        // Stops the fixture's runtime before replacing it with one that has a single keychain
        // thread, which the test below can occupy.
        runtime->stop();
        runtime = Runtime::create({.task_threads = 2,
                                   .blocking_threads = 2,
                                   .keychain_threads = 1,
                                   .connection_contexts = 1});
    }
};

// "Hủy" after the exchange, while the session waits its turn on the keychain: it is never
// written.
TEST_F(GoogleOnOneKeychainThread, CancelWhileTheSessionWaitsForTheKeychain) {
    std::promise<void> busy, done;
    // Occupies the only keychain thread until `done` is set; `busy` tells the test thread that the
    // task has started, so the session write that follows must queue behind it.
    boost::asio::post(runtime->keychain_executor(), [&, going = done.get_future().share()] {
        busy.set_value();
        going.wait();
    });
    busy.get_future().wait();
    auto pending = start(hooks());
    // The window comes up once the code is exchanged.
    EXPECT_TRUE(test::eventually([&] { return shown.load() == 1; }));
    cancel_google_sign_in(*state);
    done.set_value();
    auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Đã huỷ đăng nhập Google.");
    EXPECT_EQ(fake.count("/auth/google/desktop-exchange"), 1u);
    EXPECT_NE(page(1).find(kFailedPage), std::string::npos);
    EXPECT_FALSE(held());
    EXPECT_FALSE(api->is_logged_in());
    EXPECT_TRUE(events->events().empty());
    EXPECT_TRUE(slot_empty());
}

// The browser is told the sign-in went through only once the session is held here.
TEST_F(GoogleCommand, TheBrowserPageFollowsTheSignInsEnd) {
    const struct {
        const char* name;
        bool tokens;
        bool store_refuses;
        std::string_view page;
        bool logged_in;
        const char* error_kind; // nullptr: answered
    } cases[] = {
        {"stored", true, false, kSignedInPage, true, nullptr},
        {"the store refuses", true, true, kFailedPage, false, "parse"},
        {"a reply without tokens", false, false, kFailedPage, false, nullptr},
    };
    // Each case fetches exactly one page, so page(++n) reads this case's page.
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->clear_credentials();
        events->clear();
        fake.clear_scripts();
        // Set per case so the refusal from the second case does not reach the third.
        store->refuse = c.store_refuses;
        if (!c.tokens)
            fake.script("POST", "/auth/google/desktop-exchange",
                        FakeReply::json(200, {{"otpSent", true}}));
        auto answer = start(hooks()).get();
        const std::string shown_page = page(++n);
        EXPECT_NE(shown_page.find(c.page), std::string::npos) << shown_page;
        if (c.error_kind) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().kind, c.error_kind);
        } else {
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(answer->at("loggedIn"), c.logged_in);
        }
        EXPECT_EQ(held().has_value(), c.logged_in);
        EXPECT_EQ(api->is_logged_in(), c.logged_in);
    }
}

TEST_F(GoogleCommand, FailuresStillBringTheWindowBack) {
    {
        SCOPED_TRACE("opener fails");
        auto h = hooks();
        h.open_browser = [](std::string) -> boost::asio::awaitable<Result<void, std::string>> {
            co_return unexpected(std::string("không có trình duyệt"));
        };
        auto answer = start(std::move(h)).get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, "network");
        EXPECT_EQ(answer.error().message, "Không mở được trình duyệt: không có trình duyệt");
    }
    {
        SCOPED_TRACE("time limit");
        auto h = hooks(false);
        // follow is false, so no callback ever comes and the 100 ms wait ends the sign-in.
        h.limits = {.wait = 100ms, .read = 50ms};
        auto answer = start(std::move(h)).get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, "network");
        EXPECT_EQ(answer.error().message, "Hết thời gian chờ đăng nhập Google.");
    }
    {
        SCOPED_TRACE("refused in the browser");
        // The fake's Google page sends the browser back with this query instead of a code.
        fake.with_account([](auto& a) { a.google_callback_query = "error=access_denied"; });
        auto answer = start(hooks()).get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, "http");
        EXPECT_EQ(answer.error().message, "Bạn đã huỷ đăng nhập Google.");
    }
    EXPECT_EQ(shown.load(), 3);
    EXPECT_TRUE(slot_empty());
    EXPECT_FALSE(held());
}

// The session goes into the real Secret Service: gnome-keyring on a bus of its own.
class GoogleIntoTheKeychain : public GoogleCommand {
protected:
    // One daemon serves the whole suite; it is created before the first test and deleted after the
    // last.
    static void SetUpTestSuite() { keyring_ = new qm::testing::KeyringDaemon(); }
    static void TearDownTestSuite() {
        delete keyring_;
        keyring_ = nullptr;
    }
    GoogleIntoTheKeychain() {
        // The constructor runs before SetUp; without a Secret Service it keeps the memory-store
        // client, and SetUp then skips the test.
        if (!keyring_->why_not().empty()) return;
        api = *ApiClient::create(fake.base_url(), keychain(), "1.2.3");
    }
    void SetUp() override {
        if (!keyring_->why_not().empty())
            GTEST_SKIP() << "no Secret Service for this test: " << keyring_->why_not();
        GoogleCommand::SetUp();
    }
    static std::shared_ptr<KeychainCredentialStore> keychain() {
        // Every call makes a store with the same names, so the test reads back what the client
        // wrote.
        return std::make_shared<KeychainCredentialStore>("com.quillmark.test.signin", "session");
    }
    static qm::testing::KeyringDaemon* keyring_;
};
qm::testing::KeyringDaemon* GoogleIntoTheKeychain::keyring_ = nullptr;

TEST_F(GoogleIntoTheKeychain, TheSessionIsStoredThere) {
    auto answer = start(hooks()).get();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->at("loggedIn"), true);
    auto stored = keychain()->load();
    ASSERT_TRUE(stored) << stored.error().message;
    ASSERT_TRUE(*stored && (*stored)->session());
    // What is stored works: the service knows its access token.
    auto user = run(api->current_user());
    EXPECT_TRUE(user) << user.error().message;
}

// A desktop with no keyring yet: the sign-in's write asks the person for a new keyring's
// password (the keyring's real prompter, on a display of the test's own), and the sign-in waits
// for longer than the service's own time limit while they choose it.
class SignInIntoANewKeyring : public SignIn {
protected:
    SignInIntoANewKeyring() {
        // Without DISPLAY no daemon is made and SetUp skips; with one, a daemon that cannot start
        // fails the test rather than skipping it.
        if (!std::getenv("DISPLAY")) return;
        keyring_ = std::make_unique<qm::testing::KeyringDaemon>(
            qm::testing::KeyringDaemon::Options{.password = "", .prompter = true});
        if (keyring_->why_not().empty())
            api = *ApiClient::create(fake.base_url(), keychain(), "1.2.3");
    }
    void SetUp() override {
        if (!keyring_) GTEST_SKIP() << "needs a display for the keyring's prompt";
        ASSERT_TRUE(keyring_->why_not().empty()) << keyring_->why_not();
        SignIn::SetUp();
    }
    static std::shared_ptr<KeychainCredentialStore> keychain() {
        return std::make_shared<KeychainCredentialStore>("com.quillmark.test.signin", "session");
    }
    std::unique_ptr<qm::testing::KeyringDaemon> keyring_;
};

TEST_F(SignInIntoANewKeyring, TheSessionIsStoredOnceThePersonHasChosenItsPassword) {
    auto [access, refresh] = fake.issue_tokens();
    fake.script("POST", "/auth/verify-otp",
                FakeReply::json(200, {{"accessToken", access}, {"refreshToken", refresh}}));
    auto answer =
        boost::asio::co_spawn(runtime->executor(), verify_otp(*state, "demo", "1", std::nullopt),
                              boost::asio::use_future);
    // Waits up to 30 s for the keyring's prompt to ask for a new password; the sign-in's write is
    // blocked on it.
    auto prompt = qm::testing::KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(prompt) << "no new keyring was asked for";
    std::this_thread::sleep_for(4s); // longer than the service may take to answer
    // After 4 s the command must still be pending, so the sign-in waits on the prompt rather than
    // giving up.
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    prompt->answer("a-new-keyring-password", true);
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    auto result = answer.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->at("loggedIn"), true);
    // The session read back from the new keyring holds exactly the tokens the fake issued.
    EXPECT_EQ(keychain()->load().value(),
              StoredCredentials(StoredCredentials::Session{access, refresh}));
    EXPECT_EQ(events->payloads("session-changed"), std::vector<std::string>{"true"});
}

} // namespace
} // namespace qm::commands
