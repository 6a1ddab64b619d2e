/*
 * Tests the readers that turn service JSON into records. They cover which fields are required, how
 * loosely numbers are read, what defaults fill absent fields, and how each failure is reported.
 * Further tests cover splitting tokens off a login reply and choosing the API base from an
 * environment value. The last ones parse the echo source list and check that the user JSON for the
 * interface leaves the API key out.
 */
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "api/records.hpp"

namespace qm {
namespace {

// Shorthand for parsing the JSON literals the cases feed to the readers.
Json j(const char* text) {
    return Json::parse(text);
}

TEST(Records, KeyItemReading) {
    auto keys = read_key_list(
        j(R"([{"id":7,"proxyKey":"PK","keyType":"vip","extra":{"x":1},"note":null}])"));
    ASSERT_TRUE(keys) << keys.error().message;
    ASSERT_EQ(keys->size(), 1u);
    const KeyItem& k = keys->front();
    EXPECT_EQ(k.id, 7);
    EXPECT_FALSE(k.is_active);            // absent reads as inactive
    EXPECT_EQ(k.tier(), KeyType::NORMAL); // lower-case "vip" is not a tier
    EXPECT_FALSE(k.note);
    EXPECT_EQ(parse_key_type("VIP"), KeyType::VIP);
    EXPECT_EQ(parse_key_type("VIP_1H"), KeyType::VIP_1H);
    // An absent type text reads as NORMAL, as the lower-case text above does.
    EXPECT_EQ(parse_key_type(std::nullopt), KeyType::NORMAL);
}

// Replies that must fail with kind Parse; the reader says what did not match.
TEST(Records, FailuresNameTheMismatch) {
    struct Case {
        const char* name;
        // Each reader is wrapped to return bool, so readers of different record types fit one
        // table.
        std::function<Result<bool, ApiError>(const Json&)> read;
        const char* body;
        const char* detail; // expected inside the message
    };
    auto keys = [](const Json& v) -> Result<bool, ApiError> {
        auto r = read_key_list(v);
        if (!r) return std::unexpected(r.error());
        return true;
    };
    auto user = [](const Json& v) -> Result<bool, ApiError> {
        auto r = read_user_info(v);
        if (!r) return std::unexpected(r.error());
        return true;
    };
    auto prices = [](const Json& v) -> Result<bool, ApiError> {
        auto r = read_pricing_list(v);
        if (!r) return std::unexpected(r.error());
        return true;
    };
    auto bank = [](const Json& v) -> Result<bool, ApiError> {
        auto r = read_bank_info(v);
        if (!r) return std::unexpected(r.error());
        return true;
    };
    auto page = [](const Json& v) -> Result<bool, ApiError> {
        auto r = read_deposit_page(v);
        if (!r) return std::unexpected(r.error());
        return true;
    };
    // In the first case the first entry is valid, so one bad entry fails the whole list. An id
    // must be a whole JSON number, while balance accepts numeric strings.
    const Case cases[] = {
        {"isActive null fails the list", keys,
         R"([{"id":1,"proxyKey":"a"},{"id":2,"proxyKey":"b","isActive":null}])", "isActive"},
        {"fractional id", keys, R"([{"id":1.5,"proxyKey":"a"}])", "id"},
        {"id as string", keys, R"([{"id":"1","proxyKey":"a"}])", "id"},
        {"missing proxyKey", keys, R"([{"id":1}])", "proxyKey"},
        {"balance not a number", user, R"({"id":1,"balance":"abc"})", "balance"},
        {"balance true", user, R"({"id":1,"balance":true})", "expected number, got true"},
        {"user null", user, "null", "user"},
        {"price missing", prices, R"([{"keyType":"VIP","duration":30}])", "price"},
        {"price list is an object", prices, R"({"data":[]})", "array"},
        {"bankName null", bank, R"({"bankName":null})", "bankName"},
        {"isMaintenance null", bank, R"({"isMaintenance":null})", "isMaintenance"},
        {"deposit without amount", page, R"({"data":[{"id":1}]})", "amount"},
        {"page without data", page, R"({"meta":{}})", "data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.read(j(c.body));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ApiErrorKind::Parse);
        // A parse failure carries no HTTP status.
        EXPECT_FALSE(r.error().status);
        // Every message starts with the same fixed prefix and then names the field or type that
        // did not match.
        EXPECT_TRUE(r.error().message.starts_with("Dữ liệu không hợp lệ: ")) << r.error().message;
        EXPECT_NE(r.error().message.find(c.detail), std::string::npos) << r.error().message;
    }
}

TEST(Records, LenientNumbers) {
    struct Case {
        const char* balance;
        double expected;
    };
    // Numeric strings are trimmed and may carry a sign or an exponent. A null reads as 0, like the
    // absent balance below.
    const Case cases[] = {{"\"150000\"", 150000}, {"null", 0},   {"\" 12.5 \"", 12.5},
                          {"\"-3e2\"", -300},     {"\"+7\"", 7}, {"42", 42}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.balance);
        auto u =
            read_user_info(Json::parse(std::string(R"({"id":1,"balance":)") + c.balance + "}"));
        ASSERT_TRUE(u) << u.error().message;
        EXPECT_DOUBLE_EQ(u->balance, c.expected);
    }
    auto absent = read_user_info(j(R"({"id":1})"));
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->balance, 0);
    // Rejected inputs: infinity text, hex, the empty string and a decimal comma.
    for (const char* bad : {"\"inf\"", "\"0x10\"", "\"\"", "\"1,5\""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_user_info(Json::parse(std::string(R"({"id":1,"balance":)") + bad + "}")));
    }
}

TEST(Records, OptionalLenientNumberNeverFails) {
    // A bonusAmount that cannot be read as a number reads as absent instead of failing the page.
    // The amount field accepts a numeric string.
    auto page = read_deposit_page(j(R"({"data":[
        {"id":1,"amount":"50000","bonusAmount":"abc"},
        {"id":2,"amount":10,"bonusAmount":true},
        {"id":3,"amount":10,"bonusAmount":"2500"}]})"));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->data[0].amount, 50000);
    EXPECT_FALSE(page->data[0].bonus_amount);
    EXPECT_FALSE(page->data[1].bonus_amount);
    EXPECT_EQ(page->data[2].bonus_amount, 2500);
    // A page without meta keeps a null meta.
    EXPECT_TRUE(page->meta.is_null());
}

TEST(Records, DefaultsAndLists) {
    // An empty object gives an empty bank name and no maintenance.
    auto bank = read_bank_info(j("{}"));
    ASSERT_TRUE(bank);
    EXPECT_EQ(bank->bank_name, "");
    EXPECT_FALSE(bank->is_maintenance);

    // A duration given as a string reads as 30, and the absent id stays empty.
    auto prices = read_pricing_list(j(R"([{"keyType":"VIP","duration":"30","price":"300000"}])"));
    ASSERT_TRUE(prices);
    EXPECT_EQ((*prices)[0].duration, 30);
    EXPECT_FALSE((*prices)[0].id);

    auto info = read_proxy_info(j("{}"));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->proxy);
    // A provinceId given as a string fails, so that field is not read leniently.
    EXPECT_FALSE(read_proxy_info(j(R"({"provinceId":"3"})")));
}

TEST(SessionFromLoginResponse, SplitsTokensOff) {
    auto [session, rest] = session_from_login_response(
        j(R"({"accessToken":"a","refreshToken":"r","apiKey":"k","user":{"id":1}})"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->session()->access_token, "a");
    EXPECT_EQ(session->session()->refresh_token, "r");
    EXPECT_EQ(rest, j(R"({"user":{"id":1}})"));

    auto [none, only_user] =
        session_from_login_response(j(R"({"accessToken":"a","refreshToken":5,"user":1})"));
    EXPECT_FALSE(none);
    EXPECT_EQ(only_user, j(R"({"user":1})"));

    // A reply that is not an object gives no session and comes back unchanged.
    auto [nothing, same] = session_from_login_response(j("[1]"));
    EXPECT_FALSE(nothing);
    EXPECT_EQ(same, j("[1]"));
}

TEST(ApiBase, EmptyEnvironmentValueCountsAsUnset) {
    // A null or empty environment value falls back to the default base.
    EXPECT_EQ(choose_api_base(nullptr, "https://s/api"), "https://s/api");
    EXPECT_EQ(choose_api_base("", "https://s/api"), "https://s/api");
    EXPECT_EQ(choose_api_base("http://127.0.0.1:1", "https://s/api"), "http://127.0.0.1:1");
}

TEST(IpEchoSources, ReadFromTheEnvironmentValue) {
    using List = std::vector<std::string>;
    // Sources are split on commas and whitespace, with empty pieces dropped. Unset and empty
    // values give no sources.
    const std::pair<const char*, List> cases[] = {
        {nullptr, {}},
        {"", {}},
        {"http://127.0.0.2:1/dev/check-ip", {"http://127.0.0.2:1/dev/check-ip"}},
        {" http://a/ip,http://b/ip  http://c/ip, ", {"http://a/ip", "http://b/ip", "http://c/ip"}},
    };
    for (const auto& [value, want] : cases)
        EXPECT_EQ(ip_echo_sources_from(value), want) << (value ? value : "(unset)");
}

} // namespace
} // namespace qm

namespace qm {
namespace {

TEST(Records, UserForTheInterfaceLeavesTheApiKeyOut) {
    // The API key is read into the record, but to_json drops it, and the balance string becomes a
    // number.
    auto user = read_user_info(Json::parse(R"({"id":1,"apiKey":"secret-key","balance":"5"})"));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->api_key, "secret-key");
    const Json shown = to_json(*user);
    EXPECT_FALSE(shown.contains("apiKey"));
    EXPECT_EQ(shown["balance"], 5.0);
}

} // namespace
} // namespace qm
