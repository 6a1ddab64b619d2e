#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include <fmt/format.h>

#include "gated_proxy_control.hpp"
#include "ports_support.hpp"
#include "support.hpp"

namespace qm {
namespace {
using qm::testing::FakeGate;
using qm::testing::FakeReply;

class Account : public test::StateFixture {
protected:
    // Signs in with a session the service holds for a user of its own (id 2002).
    void sign_in_as_another_account() {
        auto [access, refresh] = fake.issue_tokens();
        fake.on("GET", "/client/user/current",
                [bearer = "Bearer " + access](const testing::RecordedRequest& request) {
                    if (request.header("authorization") != bearer) return std::optional<FakeReply>();
                    return std::optional(FakeReply::json(
                        200, {{"id", 2002}, {"userName", "khac"}, {"balance", 500000}}));
                });
        ASSERT_TRUE(api->set_credentials(StoredCredentials::Session{access, refresh}));
    }

    void SetUp() override {
        StateFixture::SetUp();
        sign_in();
        clock->set(SystemClock::instance().now());
        fake.with_account([](testing::FakeAccount& a) {
            a.balance = 10'000'000;
            for (auto& k : a.keys)
                k.current_proxy = "127.0.0.1:9";
        });
    }
};

TEST_F(Account, BuyChecksThenSendsThenRefreshes) {
    for (auto [type, quantity, duration] : std::vector<std::tuple<const char*, int, int>>{
             {"vip", 1, 30}, {"VIP ", 1, 30}, {"NORMAL", 0, 30}, {"NORMAL", 1, 0}}) {
        EXPECT_EQ(run(state->buy_key(type, quantity, duration)).error(),
                  AppError("validation", "Thông tin mua key không hợp lệ."));
    }
    EXPECT_EQ(fake.count("/client/key/buy"), 0u);

    auto bought = run(state->buy_key("VIP_1H", 1, 1));
    ASSERT_TRUE(bought) << bought.error().message;
    const auto sent = fake.requests_to("/client/key/buy");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].json, (Json{{"keyType", "VIP_1H"}, {"quantity", 1}, {"duration", 1}}));
    EXPECT_EQ(bought->count, 1u);
    ASSERT_EQ(bought->key_ids.size(), 1u);
    EXPECT_EQ(state->cached_key(bought->key_ids[0])->key_type, "VIP_1H");
    EXPECT_EQ(events->payloads("keys-changed").size(), 1u);
}

TEST_F(Account, BuyReplyShapes) {
    struct Case {
        const char* name;
        Json reply;
        std::uint64_t count;
        std::vector<std::int64_t> ids;
    };
    const std::vector<Case> cases = {
        {"an object", Json{{"proxyKey", "PK-NORMAL-7f3a9c21"}}, 0, {}},
        {"two keys, one listed",
         Json::array({Json{{"proxyKey", "PK-VIP-b84e0d55"}}, Json{{"proxyKey", "PK-NEW-0000"}},
                      Json{{"proxyKey", 5}}, Json("PK-NORMAL-7f3a9c21")}),
         2,
         {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events->clear();
        fake.script("POST", "/client/key/buy", FakeReply::json(200, c.reply), 1);
        auto bought = run(state->buy_key("NORMAL", 1, 30));
        ASSERT_TRUE(bought);
        EXPECT_EQ(bought->count, c.count);
        EXPECT_EQ(bought->key_ids, c.ids);
        EXPECT_EQ(events->payloads("keys-changed").size(), 1u);
    }
    // A refused purchase does nothing more.
    events->clear();
    fake.script("POST", "/client/key/buy", FakeReply::json(400, {{"message", "Số dư không đủ"}}),
                1);
    auto refused = run(state->buy_key("NORMAL", 1, 30));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "insufficientBalance");
    EXPECT_TRUE(events->events().empty());
}

TEST_F(Account, RenewAnswersTheNewExpiry) {
    test::LogCapture log;
    auto renewed = run(state->renew_key(1, 30));
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_EQ(*renewed, Json(fake.account().keys[0].expired_at));
    EXPECT_EQ(*fake.requests_to("/client/key/renewal")[0].json,
              (Json{{"proxyKey", "PK-NORMAL-7f3a9c21"}, {"duration", 30}}));
    EXPECT_TRUE(log.has("renewed key 1 for 30"));
    EXPECT_EQ(state->cached_key(1)->expired_at, fake.account().keys[0].expired_at);

    fake.script("POST", "/client/key/renewal", FakeReply::json(200, {{"message", "ok"}}), 1);
    EXPECT_EQ(*run(state->renew_key(1, 30)), Json(nullptr));
    fake.script("POST", "/client/key/renewal", FakeReply::json(200, {{"expiredAt", 1767225600}}),
                1);
    EXPECT_EQ(*run(state->renew_key(1, 30)), Json(1767225600));
    EXPECT_EQ(run(state->renew_key(99, 30)).error().kind, "notFound");
}

// Each purchase charges the account: one waiting for the service keeps a second of the same
// kind from being sent, and its place is free again once it has ended, however it ended. The
// place is the account's: the same account signed in again is held by its wait, another
// account is not.
TEST_F(Account, OnePurchaseAtATime) {
    enum class Op { Buy, RenewFirst, RenewSecond };
    auto start = [&](Op op) {
        auto task = [](std::shared_ptr<AppState> s,
                       Op op) -> boost::asio::awaitable<std::optional<AppError>> {
            if (op == Op::Buy) {
                auto bought = co_await s->buy_key("NORMAL", 1, 1);
                co_return bought ? std::nullopt : std::optional<AppError>(bought.error());
            }
            auto renewed = co_await s->renew_key(op == Op::RenewFirst ? 1 : 2, 1);
            co_return renewed ? std::nullopt : std::optional<AppError>(renewed.error());
        };
        return boost::asio::co_spawn(runtime->executor(), task(state, op),
                                     boost::asio::use_future);
    };
    const std::optional<AppError> busy_buying = AppError(
        "busy", "Đang có một lượt mua key chờ máy chủ trả lời. Vui lòng đợi lượt đó xong.");
    const std::optional<AppError> busy_renewing =
        AppError("busy", "Key này đang được gia hạn. Vui lòng đợi lượt gia hạn đó xong.");
    enum class Between { Nothing, SameAccount, OtherAccount }; // signed out, then in again as
    struct Case {
        const char* name;
        Op first;
        Op second;
        std::optional<AppError> refusal; // none: the second is sent as well
        Between between = Between::Nothing;
    };
    const std::vector<Case> cases = {
        {"a purchase while one waits", Op::Buy, Op::Buy, busy_buying},
        {"the same key renewed again", Op::RenewFirst, Op::RenewFirst, busy_renewing},
        {"another key renewed", Op::RenewFirst, Op::RenewSecond, std::nullopt},
        {"a renewal while a purchase waits", Op::Buy, Op::RenewFirst, std::nullopt},
        {"a purchase of the same account signed in again", Op::Buy, Op::Buy, busy_buying,
         Between::SameAccount},
        {"a renewal of the same account signed in again", Op::RenewFirst, Op::RenewFirst,
         busy_renewing, Between::SameAccount},
        {"a purchase of another account", Op::Buy, Op::Buy, std::nullopt, Between::OtherAccount},
        {"a renewal of another account", Op::RenewFirst, Op::RenewFirst, std::nullopt,
         Between::OtherAccount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_scripts();
        fake.clear_requests();
        api->clear_credentials();
        sign_in();
        auto gate = std::make_shared<FakeGate>();
        fake.script("POST", "/client/key/buy",
                    FakeReply::json(200, Json::array({Json{{"proxyKey", "PK-NEW"}}})).held_by(gate));
        fake.script("POST", "/client/key/renewal",
                    FakeReply::json(200, {{"expiredAt", "2099-01-01T00:00:00.000Z"}}).held_by(gate));
        auto first = start(c.first);
        ASSERT_TRUE(gate->wait_until_held(1));
        if (c.between != Between::Nothing) {
            api->clear_credentials();
            if (c.between == Between::SameAccount) sign_in();
            else sign_in_as_another_account();
        }
        auto second = start(c.second);
        if (c.refusal) {
            ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(second.get(), c.refusal);
            EXPECT_EQ(gate->held(), 1u);
        } else {
            ASSERT_TRUE(gate->wait_until_held(2));
        }
        gate->release();
        EXPECT_EQ(first.get(), std::nullopt);
        if (!c.refusal) {
            EXPECT_EQ(second.get(), std::nullopt);
        }
        EXPECT_EQ(fake.count("/client/key/buy") + fake.count("/client/key/renewal"),
                  c.refusal ? 1u : 2u);
        // Once the first has ended the same request goes through.
        EXPECT_EQ(start(c.second).get(), std::nullopt);
    }

    // An answer lost on the way frees the place too.
    for (Op op : {Op::Buy, Op::RenewFirst}) {
        fake.clear_scripts();
        fake.script("POST", "/client/key/buy", FakeReply::close_without_answer());
        fake.script("POST", "/client/key/renewal", FakeReply::close_without_answer());
        const auto lost = start(op).get();
        ASSERT_TRUE(lost);
        EXPECT_EQ(lost->kind, "network");
        fake.clear_scripts();
        EXPECT_EQ(start(op).get(), std::nullopt);
    }
}

// A failure that may follow a charge (a lost answer, the service's own 5xx) is told as what the
// key lists, read just before and after it, show of the account that paid: made when the list
// shows it, the service's refusal only when both lists of that account were read and show
// nothing new, and unknown in every other case.
TEST_F(Account, AChargeIsToldAsTheKeyListsShowIt) {
    enum class Told { Made, Refused, Unsure };
    enum class Lists { Read, FailBefore, FailAfter };
    enum class During { Nothing, SameAccount, OtherAccount }; // signs out and in while it waits
    const FakeReply service_500 = FakeReply::json(500, {{"message", "Hệ thống đang bảo trì."}});
    const FakeReply cut = FakeReply::close_without_answer();
    struct Case {
        const char* name;
        FakeReply reply;
        bool acts;
        Lists lists;
        During during;
        Told told;
    };
    const Case cases[] = {
        {"the service's 500 after acting", service_500, true, Lists::Read, During::Nothing, Told::Made},
        {"the service's 500 without acting", service_500, false, Lists::Read, During::Nothing, Told::Refused},
        {"the service's 500 after acting, the list failing from then on", service_500, true,
         Lists::FailAfter, During::Nothing, Told::Unsure},
        {"the service's 500 without acting, the list failing before", service_500, false,
         Lists::FailBefore, During::Nothing, Told::Unsure},
        {"cut after acting, the same account signed in again meanwhile", cut, true, Lists::Read,
         During::SameAccount, Told::Made},
        {"cut after acting, another account signed in meanwhile", cut, true, Lists::Read,
         During::OtherAccount, Told::Unsure},
        {"the service's 500 without acting, another account signed in meanwhile", service_500,
         false, Lists::Read, During::OtherAccount, Told::Unsure},
    };
    for (const bool renewal : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", renewal ? "renewal" : "purchase", c.name));
            fake.clear_scripts();
            api->clear_credentials();
            sign_in();
            // As the window does at each sign-in: an earlier case's charge that ended under
            // another account is told, and holds no more.
            ASSERT_TRUE(run(state->take_untold_charges()));
            ASSERT_TRUE(run(state->refresh_keys()));
            const std::string path = renewal ? "/client/key/renewal" : "/client/key/buy";
            const auto before = fake.account();
            FakeReply reply = c.reply;
            reply.acts = c.acts;
            fake.script("POST", path, reply, 1);
            if (c.lists == Lists::FailBefore)
                fake.script("GET", "/client/key/list-v2", service_500, 1);
            fake.on("POST", path, [&](const testing::RecordedRequest&) {
                if (c.lists == Lists::FailAfter) fake.script("GET", "/client/key/list-v2", service_500);
                if (c.during != During::Nothing) {
                    api->clear_credentials();
                    if (c.during == During::SameAccount) sign_in();
                    else sign_in_as_another_account();
                }
                return std::optional<FakeReply>();
            });
            std::optional<AppError> failure;
            if (renewal) {
                auto renewed = run(state->renew_key(1, 1));
                if (renewed) EXPECT_EQ(*renewed, Json(fake.account().keys[0].expired_at));
                else failure = renewed.error();
            } else {
                auto bought = run(state->buy_key("NORMAL", 1, 1));
                if (bought) EXPECT_EQ(bought->key_ids, std::vector{fake.account().keys.back().id});
                else failure = bought.error();
            }
            EXPECT_EQ(fake.account().balance < before.balance, c.acts);
            switch (c.told) {
            case Told::Made:
                EXPECT_FALSE(failure) << failure->message;
                break;
            case Told::Refused:
                ASSERT_TRUE(failure);
                EXPECT_FALSE(failure->unsure);
                EXPECT_EQ(failure->message, "Hệ thống đang bảo trì.");
                break;
            case Told::Unsure:
                ASSERT_TRUE(failure);
                EXPECT_TRUE(failure->unsure);
                break;
            }
        }
    }
}

// A purchase or renewal whose answer comes while its account is signed out is kept for that
// account for the run: its next sign-in is told how it ended, the key list read then finishing a
// check that could not be made signed out, and its next charge of the kind is held until then.
// Another account signed in meanwhile is told nothing and held by nothing.
TEST_F(Account, AChargeEndingWhileSignedOutIsToldAtTheAccountsNextSignIn) {
    const FakeReply service_500 = FakeReply::json(500, {{"message", "Hệ thống đang bảo trì."}});
    const FakeReply sold = FakeReply::json(200, Json::array({Json{{"proxyKey", "PK-SOLD-1"}}}));
    const FakeReply renewed = FakeReply::json(200, {{"expiredAt", "2099-01-01T00:00:00.000Z"}});
    struct Case {
        const char* name;
        bool renewal;
        FakeReply reply;
        bool acts;
        bool list_fails_at_sign_in;
        ChargeVerdict told;
    };
    const Case cases[] = {
        {"a purchase answered", false, sold, true, false, ChargeVerdict::Made},
        {"a purchase failed by the service itself after acting", false, service_500, true, false,
         ChargeVerdict::Made},
        {"a purchase failed by the service itself", false, service_500, false, false,
         ChargeVerdict::NotMade},
        {"a purchase cut, the list failing at the sign-in too", false,
         FakeReply::close_without_answer(), true, true, ChargeVerdict::Unknown},
        {"a renewal answered", true, renewed, true, false, ChargeVerdict::Made},
        {"a renewal failed by the service itself after acting", true, service_500, true, false,
         ChargeVerdict::Made},
        {"a renewal failed by the service itself", true, service_500, false, false,
         ChargeVerdict::NotMade},
    };
    auto charge = [&](bool renewal) -> std::optional<AppError> {
        if (renewal) {
            auto done = run(state->renew_key(1, 1));
            return done ? std::nullopt : std::optional(done.error());
        }
        auto done = run(state->buy_key("NORMAL", 1, 1));
        return done ? std::nullopt : std::optional(done.error());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_scripts();
        run(state->logout());
        sign_in();
        ASSERT_TRUE(run(state->refresh_keys()));
        const std::string path = c.renewal ? "/client/key/renewal" : "/client/key/buy";
        auto gate = std::make_shared<FakeGate>();
        FakeReply reply = c.reply;
        reply.acts = c.acts;
        fake.script("POST", path, std::move(reply).held_by(gate), 1);
        auto task = [](std::shared_ptr<AppState> s, bool renewal) -> boost::asio::awaitable<void> {
            if (renewal) (void)co_await s->renew_key(1, 1);
            else (void)co_await s->buy_key("NORMAL", 1, 1);
        };
        auto first = boost::asio::co_spawn(runtime->executor(), task(state, c.renewal),
                                           boost::asio::use_future);
        ASSERT_TRUE(gate->wait_until_held(1));
        run(state->logout());
        gate->release();
        first.get();

        // Another account is told nothing of it, and its charges are not held by it.
        sign_in_as_another_account();
        auto others = run(state->take_untold_charges());
        ASSERT_TRUE(others);
        EXPECT_TRUE(others->empty());
        // Answered without acting: the one account of the fake stands for both, and its list
        // must show only the first account's charge.
        fake.script("POST", path, c.renewal ? renewed : sold, 1);
        EXPECT_EQ(charge(c.renewal), std::nullopt);

        run(state->logout());
        sign_in();
        events->clear();
        const auto held = charge(c.renewal);
        ASSERT_TRUE(held) << "held until told";
        EXPECT_EQ(held->kind, "busy");
        // The window may have missed it: it is asked again to take what holds the charge.
        EXPECT_EQ(events->payloads("charges-untold").size(), 1u);
        // Another key's renewal is not held by it.
        if (c.renewal) {
            const auto other = run(state->renew_key(2, 1));
            EXPECT_TRUE(other) << other.error().message;
        }
        if (c.list_fails_at_sign_in) fake.script("GET", "/client/key/list-v2", service_500);
        auto told = run(state->take_untold_charges());
        ASSERT_TRUE(told) << told.error().message;
        ASSERT_EQ(told->size(), 1u);
        const auto& outcome = told->front();
        EXPECT_EQ(outcome.renewal, c.renewal);
        EXPECT_EQ(outcome.verdict, c.told);
        switch (c.told) {
        case ChargeVerdict::Made:
            EXPECT_FALSE(outcome.error);
            if (c.renewal) EXPECT_FALSE(outcome.expired_at.is_null());
            else EXPECT_EQ(outcome.bought.count, 1u);
            break;
        case ChargeVerdict::NotMade:
            ASSERT_TRUE(outcome.error);
            EXPECT_FALSE(outcome.error->unsure);
            EXPECT_EQ(outcome.error->message, "Hệ thống đang bảo trì.");
            break;
        case ChargeVerdict::Unknown:
            ASSERT_TRUE(outcome.error);
            EXPECT_TRUE(outcome.error->unsure);
            break;
        }
        // As the window says once it has shown it: no later sign-in is handed it again.
        state->charges_shown({outcome.id});
        fake.clear_scripts();
        auto again = run(state->take_untold_charges());
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->empty()) << "told once";
        EXPECT_EQ(charge(c.renewal), std::nullopt) << "no longer held";
    }
}

// A charge is sent only under the sign-in whose account it was held for: another account signed
// in while the list before it is read is never charged, and is told nothing was sent.
TEST_F(Account, AChargeIsNotSentForAnAccountSignedInBeforeItGoesOut) {
    for (const bool renewal : {false, true}) {
        SCOPED_TRACE(renewal ? "renewal" : "purchase");
        fake.clear_scripts();
        fake.clear_requests();
        api->clear_credentials();
        sign_in();
        ASSERT_TRUE(run(state->refresh_keys()));
        fake.on("GET", "/client/key/list-v2", [&](const testing::RecordedRequest&) {
            fake.on("GET", "/client/key/list-v2", nullptr);
            api->clear_credentials();
            sign_in_as_another_account();
            return std::optional<FakeReply>();
        });
        const auto balance = fake.account().balance;
        std::optional<AppError> failure;
        if (renewal) {
            auto renewed = run(state->renew_key(1, 1));
            if (!renewed) failure = renewed.error();
        } else {
            auto bought = run(state->buy_key("NORMAL", 1, 1));
            if (!bought) failure = bought.error();
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, "notLoggedIn");
        EXPECT_EQ(fake.count(renewal ? "/client/key/renewal" : "/client/key/buy"), 0u);
        EXPECT_EQ(fake.account().balance, balance);
    }
}

TEST_F(Account, NoteIsTrimmedAndEditedInPlace) {
    // Not cached yet: one refresh first.
    ASSERT_TRUE(run(state->update_note(2, "  \xC2\xA0Văn phòng 2\t")));
    EXPECT_EQ(fake.count("/client/key/list-v2"), 1u);
    EXPECT_EQ(*fake.requests_to("/client/key/note")[0].json,
              (Json{{"proxyKey", "PK-VIP-b84e0d55"}, {"note", "Văn phòng 2"}}));
    EXPECT_EQ(state->cached_key(2)->note, "Văn phòng 2");
    ASSERT_TRUE(run(state->update_note(2, "   ")));
    EXPECT_EQ(state->cached_key(2)->note, std::optional<std::string>(""));
    EXPECT_EQ(fake.count("/client/key/list-v2"), 1u); // edited in place, not fetched again
    EXPECT_EQ(events->payloads("keys-changed").size(), 2u);
}

// A refresh begun before the note was saved cannot bring the old note back.
TEST_F(Account, AnOlderRefreshDoesNotUndoANote) {
    ASSERT_TRUE(run(state->refresh_keys()));
    auto gate = std::make_shared<FakeGate>();
    Json old_list =
        Json::array({Json{{"id", 1}, {"proxyKey", "PK-NORMAL-7f3a9c21"}, {"note", "cũ"}}});
    fake.script("GET", "/client/key/list-v2", FakeReply::json(200, old_list).held_by(gate), 1);
    auto refresh =
        boost::asio::co_spawn(runtime->executor(), state->refresh_keys(), boost::asio::use_future);
    ASSERT_TRUE(gate->wait_until_held(1));
    ASSERT_TRUE(run(state->update_note(1, "mới")));
    gate->release();
    ASSERT_TRUE(refresh.get());
    EXPECT_EQ(state->cached_key(1)->note, "mới");
}

TEST_F(Account, LogoutTakesEverythingDownInOrder) {
    ASSERT_TRUE(run(state->enable_system_proxy(1)));
    ASSERT_TRUE(run(state->connect_key(2, std::nullopt, std::nullopt, false)));
    ASSERT_TRUE(run(state->connect_key(3, std::nullopt, std::nullopt, false)));
    state->lock_expiry_notices()->emplace("soon", 1, "x");
    const auto ports = state->settings().ports;
    std::vector<std::uint16_t> open_ports;
    for (auto id : {1, 2, 3})
        open_ports.push_back(*state->running_port(id));
    // The connects' IP checks end first: a late one's status would land after the sign-out's.
    for (auto id : {1, 2, 3})
        ASSERT_TRUE(test::eventually([&] { return !state->key_status(id).checking_ip; }));
    test::LogCapture log;
    events->clear();

    run([](std::shared_ptr<AppState> s) -> boost::asio::awaitable<int> {
        co_await s->logout();
        co_return 0;
    }(state));

    EXPECT_FALSE(store->value(kProxyEnable) == RegistryValue::dword(1));
    EXPECT_EQ(*state->lock_system_proxy_key(), std::nullopt);
    EXPECT_TRUE(state->running_key_ids().empty());
    for (auto port : open_ports)
        EXPECT_TRUE(test::eventually([&] { return test::port_is_free(port); }));
    EXPECT_TRUE(state->lock_keys()->empty());
    EXPECT_TRUE(state->lock_expiry_notices()->empty());
    EXPECT_FALSE(api->is_logged_in());
    EXPECT_EQ(state->settings().ports, ports); // the settings stay
    const auto all = events->events();
    // The switch-off's own status first, then one per stopped key, then the session.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all.back(), (testing::RecordedEvent{"session-changed", "false"}));
    for (auto it = all.end() - 4; it != all.end() - 1; ++it) {
        EXPECT_EQ(it->name, "status-changed");
        EXPECT_NE(it->payload.find(R"("connected":false)"), std::string::npos);
    }
    EXPECT_TRUE(log.has("signed out"));

    // Signed out already: every step runs again.
    events->clear();
    run([](std::shared_ptr<AppState> s) -> boost::asio::awaitable<int> {
        co_await s->logout();
        co_return 0;
    }(state));
    EXPECT_EQ(events->events(),
              (std::vector<testing::RecordedEvent>{{"session-changed", "false"}}));
}

// A connect begun before a sign-out opens no port for the signed-out account.
TEST_F(Account, AConnectOutlivedBySignOut) {
    auto gate = std::make_shared<FakeGate>();
    fake.script(
        "GET", "/client/key/list-v2",
        FakeReply::json(
            200,
            Json::array({Json{{"id", 1}, {"proxyKey", "PK-NORMAL-7f3a9c21"}, {"isActive", true}}}))
            .held_by(gate),
        1);
    auto connect = boost::asio::co_spawn(runtime->executor(),
                                         state->connect_key(1, std::nullopt, std::nullopt, true),
                                         boost::asio::use_future);
    ASSERT_TRUE(gate->wait_until_held(1));
    run([](std::shared_ptr<AppState> s) -> boost::asio::awaitable<int> {
        co_await s->logout();
        co_return 0;
    }(state));
    gate->release();
    auto result = connect.get();
    ASSERT_FALSE(result);
    // The sign-out emptied the list the connect was waiting for, so the key is not found; had
    // it been found, the sign-in epoch would refuse the record ("notLoggedIn").
    EXPECT_TRUE(result.error().kind == "notFound" || result.error().kind == "notLoggedIn")
        << result.error().kind;
    EXPECT_TRUE(state->running_key_ids().empty());
}

// Opening many ports while the user signs out: nothing is left open for the signed-out account.
TEST_F(Account, OpenPortsOutlivedBySignOut) {
    ASSERT_TRUE(run(state->refresh_keys()));
    const std::uint16_t base = test::free_block(4);
    auto gate = std::make_shared<FakeGate>();
    fake.script("GET", "/client/proxy/current",
                FakeReply::json(200, {{"proxy", "127.0.0.1:9"}}).held_by(gate), 1);
    auto opening = boost::asio::co_spawn(runtime->executor(), state->open_ports({1, 2}, base),
                                         boost::asio::use_future);
    ASSERT_TRUE(gate->wait_until_held(1)); // key 1 runs and waits for its upstream
    run([](std::shared_ptr<AppState> s) -> boost::asio::awaitable<int> {
        co_await s->logout();
        co_return 0;
    }(state));
    gate->release();
    auto result = opening.get();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->opened.empty());
    ASSERT_EQ(result->failed.size(), 1u);
    EXPECT_EQ(result->failed[0], (FailedKey{2, "Bạn cần đăng nhập."}));
    EXPECT_TRUE(state->running_key_ids().empty());
    EXPECT_TRUE(test::eventually([&] { return test::port_is_free(base + 1); }));
}

// Sign-out against a switch of the system proxy under way, each held at the gate of its own
// system-proxy step: whichever ends first, the machine ends on the user's own setting, with no
// recovery file, no holder and no port left.
class SignOutAgainstSwitchOn : public Account {
protected:
    void SetUp() override {
        gated = std::make_shared<testing::GatedProxyControl>(proxy);
        control = gated;
        Account::SetUp();
    }
    std::future<int> sign_out() {
        return boost::asio::co_spawn(
            runtime->executor(),
            [](std::shared_ptr<AppState> s) -> boost::asio::awaitable<int> {
                co_await s->logout();
                co_return 0;
            }(state),
            boost::asio::use_future);
    }
    std::future<Result<KeyStatus, AppError>> switch_on(std::int64_t id) {
        return boost::asio::co_spawn(runtime->executor(), state->enable_system_proxy(id),
                                     boost::asio::use_future);
    }
    bool waits_for_switch() { return state->proxy_switch_lock().waiting() > 0; }
    void expect_all_given_back(const std::vector<std::uint16_t>& ports) {
        EXPECT_EQ(store->value(kProxyEnable), RegistryValue::dword(0));
        EXPECT_EQ(store->value(kProxyServer), RegistryValue::string("proxy.corp.example:8080"));
        EXPECT_FALSE(proxy->has_recovery());
        EXPECT_EQ(*state->lock_system_proxy_key(), std::nullopt);
        EXPECT_EQ(Settings::load(state->data_dir).system_proxy_key, std::nullopt);
        EXPECT_FALSE(arming->run_once());
        EXPECT_TRUE(state->running_key_ids().empty());
        for (auto port : ports)
            EXPECT_TRUE(test::eventually([&] { return test::port_is_free(port); })) << port;
    }
    std::shared_ptr<testing::GatedProxyControl> gated;
};

TEST_F(SignOutAgainstSwitchOn, SignOutWhileTheSettingIsApplied) {
    ASSERT_TRUE(run(state->connect_key(1, std::nullopt, std::nullopt, false)));
    const auto port = *state->running_port(1);
    gated->hold(testing::GatedProxyControl::Step::Apply);
    auto on = switch_on(1);
    ASSERT_TRUE(gated->wait_until_held());
    auto off = sign_out();
    // Sign-out either waits for the switch or has run past it.
    ASSERT_TRUE(test::eventually([&] {
        return waits_for_switch() ||
               off.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    gated->release();
    auto switched = on.get();
    off.get();
    // The switch that ran first may answer OK (sign-out then switched it off); one that lost
    // says why.
    if (!switched) {
        EXPECT_EQ(switched.error().kind, "notLoggedIn") << switched.error().message;
    }
    expect_all_given_back({port});
}

TEST_F(SignOutAgainstSwitchOn, ASwitchOnQueuedBehindSignOutFails) {
    ASSERT_TRUE(run(state->enable_system_proxy(1)));
    ASSERT_TRUE(run(state->connect_key(2, std::nullopt, std::nullopt, false)));
    const std::vector<std::uint16_t> ports{*state->running_port(1), *state->running_port(2)};
    gated->hold(testing::GatedProxyControl::Step::Restore);
    auto off = sign_out();
    ASSERT_TRUE(gated->wait_until_held()); // sign-out gives key 1's setting back
    auto on = switch_on(2);
    ASSERT_TRUE(test::eventually([&] { return waits_for_switch(); }));
    gated->release();
    off.get();
    auto switched = on.get();
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), AppError("notLoggedIn", "Bạn cần đăng nhập."));
    expect_all_given_back(ports);
}

// Unheld: any order the threads take ends the same way.
TEST_F(SignOutAgainstSwitchOn, RacedFreely) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        sign_in();
        ASSERT_TRUE(run(state->connect_key(1, std::nullopt, std::nullopt, false)));
        const auto port = *state->running_port(1);
        auto on = switch_on(1);
        auto off = sign_out();
        (void)on.get();
        off.get();
        expect_all_given_back({port});
    }
}

} // namespace
} // namespace qm
