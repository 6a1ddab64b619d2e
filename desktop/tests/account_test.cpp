// The account, price, top-up and gift-code commands against the fake service.
#include <gtest/gtest.h>

#include "commands/account.hpp"
#include "support.hpp"

namespace qm::commands {
namespace {

using qm::testing::FakeReply;

// Each test starts signed in to the fake service, so commands reach it with credentials.
class Account : public test::StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        sign_in();
    }
    // Runs a command and returns its JSON as text; on failure the expectation is recorded and an
    // empty string is returned, so the comparison that follows fails too.
    std::string ok(JsonResult call) {
        auto answer = run(std::move(call));
        EXPECT_TRUE(answer) << answer.error().message;
        return answer ? dump_json(*answer) : std::string();
    }
};

// Comparing dumped text checks the member order as well as the values.
TEST_F(Account, RecordsInTheirMemberOrder) {
    EXPECT_EQ(
        ok(current_user(*state)),
        R"({"id":1001,"userName":"demo","email":"demo@quillmark.test","showName":"Người dùng thử",)"
        R"("balance":250000.0,"phoneNumber":"0900000000","avatar":null,"paymentCode":"QM1001",)"
        R"("createdAt":"2025-01-15T02:00:00.000Z"})");
    EXPECT_TRUE(ok(province_list(*state))
                    .starts_with(R"([{"id":1,"name":"Hà Nội"},{"id":2,"name":"Hồ Chí Minh"},)"));
    EXPECT_EQ(
        ok(bank_details(*state)),
        R"({"bankName":"Ngân hàng TMCP Á Châu","bankShortName":"ACB","accountNumber":"20251234567",)"
        R"("accountHolder":"CONG TY TNHH QUILLMARK","isMaintenance":false})");
    // The scripted prices mix types: the first record has no id, a text duration and a numeric
    // price, the second has a fractional duration and a text price.
    fake.script(
        "GET", "/client/pricing",
        FakeReply::json(
            200,
            Json::array({{{"keyType", "VIP"}, {"duration", "30"}, {"price", 30}},
                         {{"id", 2}, {"keyType", "NORMAL"}, {"duration", 7.5}, {"price", "30"}}})));
    // A missing id becomes null, and text and whole numbers both come out as doubles (30 and "30"
    // give 30.0), while 7.5 keeps its fraction.
    EXPECT_EQ(ok(price_list(*state)),
              R"([{"id":null,"keyType":"VIP","duration":30.0,"price":30.0},)"
              R"({"id":2,"keyType":"NORMAL","duration":7.5,"price":30.0}])");
}

TEST_F(Account, TheUsersApiKeyNeverLeaves) {
    const std::string answer = ok(current_user(*state));
    EXPECT_EQ(answer.find("apiKey"), std::string::npos);
    EXPECT_EQ(answer.find(fake.account().api_key), std::string::npos);
}

// Checks the page number sent and how the answer's meta is passed on.
TEST_F(Account, DepositPages) {
    struct Case {
        std::uint32_t page;
        const char* asked;
        std::optional<Json> meta; // scripted; none: the fake's own
    };
    // Page 0 is asked for as page 1; the scripted meta values are deliberately odd shapes, an
    // array and null.
    const Case cases[] = {
        {0, "1", std::nullopt},
        {3, "3", std::nullopt},
        {1, "1", Json::array({1, "x"})},
        {2, "2", Json(nullptr)},
    };
    // The scripts and recorded requests are cleared each round so that exactly one request per
    // case is counted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        fake.clear_scripts();
        fake.clear_requests();
        if (c.meta)
            fake.script(
                "GET", "/client/deposits",
                FakeReply::json(200, {{"data", Json::array({{{"id", 9}, {"amount", "30"}}})},
                                      {"meta", *c.meta}}));
        auto answer = run(deposit_page(*state, c.page));
        ASSERT_TRUE(answer) << answer.error().message;
        const auto sent = fake.requests_to("/client/deposits");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].query, (std::vector<std::pair<std::string, std::string>>{
                                     {"page", c.asked}, {"limit", "10"}}));
        if (c.meta) {
            // A scripted meta comes back unchanged, and the deposit's missing members are filled
            // with null.
            EXPECT_EQ(dump_json(*answer),
                      R"({"data":[{"id":9,"amount":30.0,"bonusAmount":null,"depositType":null,)"
                      R"("status":null,"description":null,"createdAt":null}],"meta":)" +
                          c.meta->dump() + "}");
        } else {
            // Without a script the fake's own meta echoes the page that was asked for.
            EXPECT_EQ(answer->at("meta").at("page"), std::stoi(c.asked));
            EXPECT_LE(answer->at("data").size(), 10u);
        }
    }
}

// The blanks around the code include multibyte white space, not just ASCII spaces.
TEST_F(Account, GiftCodesAreTrimmed) {
    const std::string blanks = "\u00A0 \u3000";
    auto redeemed = run(redeem_gift_code(*state, blanks + "QUA-TANG-100K" + blanks));
    ASSERT_TRUE(redeemed) << redeemed.error().message;
    EXPECT_EQ(dump_json(*redeemed), R"({"amount":100000,"message":"Đổi mã thành công"})");
    // The blank-only code fails, yet two requests are recorded: it is trimmed to empty and still
    // sent.
    auto blank = run(redeem_gift_code(*state, blanks));
    ASSERT_FALSE(blank);
    const auto sent = fake.requests_to("/client/gift-code/redeem");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].json, (Json{{"code", "QUA-TANG-100K"}}));
    EXPECT_EQ(sent[1].json, (Json{{"code", ""}}));
}

// A 429 answer keeps its status, retry time and code, and its kind is reported as rateLimited.
TEST_F(Account, ErrorsKeepStatusRetryTimeAndCode) {
    fake.script(
        "GET", "/client/bank-info",
        FakeReply::json(429, {{"message", "Chậm lại"}, {"retryAfter", 12}, {"code", "SLOW_DOWN"}}));
    auto answer = run(bank_details(*state));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, "rateLimited");
    EXPECT_EQ(answer.error().status, 429);
    EXPECT_EQ(answer.error().retry_after, 12u);
    EXPECT_EQ(answer.error().code, "SLOW_DOWN");
    // With the credentials cleared, the same kind of call reports notLoggedIn.
    api->clear_credentials();
    auto signed_out = run(current_user(*state));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().kind, "notLoggedIn");
}

} // namespace
} // namespace qm::commands
