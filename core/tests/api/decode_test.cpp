/*
 * Tests decode_response, the step that turns an HTTP reply into either JSON or an ApiError. A
 * table of error replies is served by the fake service and fetched over loopback, then every
 * ApiError field is compared; other tests check bodies that decode to null or values, body read
 * failures that become network errors, the JSON nesting limit, and deep or large values inside
 * record replies. A last test pins the names and one numeric value of ApiErrorKind.
 */
#include <gtest/gtest.h>

#include "api/decode_response.hpp"
#include "support.hpp"

namespace qm {
namespace {

// Builds a reply directly, with no server, for tests that call decode_response themselves; an
// empty content type means no Content-Type header at all.
http::Response response(unsigned status, std::string content_type, std::string body) {
    http::Response r;
    r.status = status;
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

// One row per reply: what the fake sends, then each expected ApiError field; the last three
// default to absent so most rows can leave them out.
struct ErrorCase {
    const char* name;
    unsigned status;
    const char* content_type;
    const char* body;
    ApiErrorKind kind;
    // Absent for the rows with status 200, where the error carries no status.
    std::optional<std::uint16_t> status_out;
    const char* message;
    std::optional<std::string> code = std::nullopt;
    std::optional<std::uint64_t> retry_after = std::nullopt;
    std::optional<std::string> can_change_at = std::nullopt;
};

const char* const kServerTrouble = "Máy chủ đang gặp sự cố, vui lòng thử lại sau.";

// The rows show: a 200 with a non-JSON body is Parse unless its type is lower-case text/html,
// which is Blocked; the anti-bot page is Blocked on 503 and 403 but an ordinary Http error on 500;
// 401 stays Unauthorized even with the balance message; the balance message counts only as a
// prefix; retryAfter is kept only as a whole non-negative number, so 42.0 becomes 42 while "42",
// -1, 1.5, -0.5, 1e20 and 2^64 are dropped; non-object bodies fall back to a message carrying the
// status.
TEST(DecodeResponse, ErrorTable) {
    const ErrorCase cases[] = {
        {"plain text success", 200, "text/plain", "ok", ApiErrorKind::Parse, std::nullopt,
         "Phản hồi từ máy chủ không hợp lệ."},
        {"html success", 200, "text/html; charset=utf-8", "<html>hi</html>", ApiErrorKind::Blocked,
         std::nullopt, "Máy chủ trả về trang web thay vì dữ liệu. Thử lại sau ít phút."},
        {"html in capitals is not html", 200, "TEXT/HTML", "<html>hi</html>", ApiErrorKind::Parse,
         std::nullopt, "Phản hồi từ máy chủ không hợp lệ."},
        {"anti-bot 503", 503, "text/html", "<title>Just a moment...</title>", ApiErrorKind::Blocked,
         503,
         "Kết nối tới Quillmark đang bị chặn tạm thời. Thử lại sau ít phút hoặc liên hệ hỗ trợ."},
        {"anti-bot 403 cf-", 403, "text/html", "<div class=\"cf-error\"></div>",
         ApiErrorKind::Blocked, 403,
         "Kết nối tới Quillmark đang bị chặn tạm thời. Thử lại sau ít phút hoặc liên hệ hỗ trợ."},
        {"same page with 500", 500, "text/html", "<title>Just a moment...</title>",
         ApiErrorKind::Http, 500, kServerTrouble},
        {"html 404", 404, "text/html", "<h1>Not here</h1>", ApiErrorKind::Http, 404,
         "Không tìm thấy dữ liệu."},
        {"message array", 400, "application/json", R"({"message":["a",1,"b"],"code":"X"})",
         ApiErrorKind::Http, 400, "a; b", "X"},
        {"empty message array", 400, "application/json", R"({"message":[]})", ApiErrorKind::Http,
         400, ""},
        {"401 beats balance", 401, "application/json", R"({"message":"Số dư không đủ"})",
         ApiErrorKind::Unauthorized, 401, "Số dư không đủ"},
        {"balance prefix", 400, "application/json",
         R"({"message":"Số dư không đủ để mua gói này"})", ApiErrorKind::InsufficientBalance, 400,
         "Số dư không đủ để mua gói này"},
        {"balance not at start", 400, "application/json", R"({"message":"Lỗi: Số dư không đủ"})",
         ApiErrorKind::Http, 400, "Lỗi: Số dư không đủ"},
        {"rate limited", 429, "application/json",
         R"({"retryAfter":42,"canChangeAt":"2026-12-07T09:01:00.000Z"})", ApiErrorKind::RateLimited,
         429, "Bạn thao tác quá nhanh, vui lòng đợi.", std::nullopt, 42,
         "2026-12-07T09:01:00.000Z"},
        {"retryAfter as string", 429, "application/json", R"({"retryAfter":"42"})",
         ApiErrorKind::RateLimited, 429, "Bạn thao tác quá nhanh, vui lòng đợi."},
        {"negative retryAfter", 429, "application/json", R"({"retryAfter":-1})",
         ApiErrorKind::RateLimited, 429, "Bạn thao tác quá nhanh, vui lòng đợi."},
        {"fractional retryAfter", 429, "application/json", R"({"retryAfter":1.5})",
         ApiErrorKind::RateLimited, 429, "Bạn thao tác quá nhanh, vui lòng đợi."},
        {"negative fractional retryAfter", 429, "application/json", R"({"retryAfter":-0.5})",
         ApiErrorKind::RateLimited, 429, "Bạn thao tác quá nhanh, vui lòng đợi."},
        {"retryAfter past 64 bits", 429, "application/json", R"({"retryAfter":1e20})",
         ApiErrorKind::RateLimited, 429, "Bạn thao tác quá nhanh, vui lòng đợi."},
        {"retryAfter at 2^64", 429, "application/json", R"({"retryAfter":18446744073709551616.0})",
         ApiErrorKind::RateLimited, 429, "Bạn thao tác quá nhanh, vui lòng đợi."},
        {"whole float retryAfter", 429, "application/json", R"({"retryAfter":42.0})",
         ApiErrorKind::RateLimited, 429, "Bạn thao tác quá nhanh, vui lòng đợi.", std::nullopt, 42},
        {"teapot not json", 418, "text/plain", "I'm a teapot", ApiErrorKind::Http, 418, "Lỗi 418"},
        {"array body", 400, "application/json", R"(["x"])", ApiErrorKind::Http, 400, "Lỗi 400"},
        {"string body", 400, "application/json", R"("x")", ApiErrorKind::Http, 400, "Lỗi 400"},
        {"empty code kept", 400, "application/json", R"({"message":"m","code":""})",
         ApiErrorKind::Http, 400, "m", ""},
        {"401 without body", 401, "", "", ApiErrorKind::Unauthorized, 401,
         "Phiên đăng nhập không hợp lệ."},
        {"502 empty", 502, "", "", ApiErrorKind::Http, 502, kServerTrouble},
        {"redirect is an error", 302, "text/html", "moved", ApiErrorKind::Http, 302, "Lỗi 302"},
        {"content type with a control byte is ignored", 200, "text/html\x01", "<p>",
         ApiErrorKind::Parse, std::nullopt, "Phản hồi từ máy chủ không hợp lệ."},
    };
    // Each case is served by the fake service and fetched over loopback, as the client would.
    testing::FakeService fake;
    auto client = test::client_for(fake);
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A distinct path per row, so each scripted reply answers only its own request.
        const std::string path = "/case/" + std::to_string(index++);
        fake.script("GET", path, testing::FakeReply::raw(c.status, c.content_type, c.body));
        auto result = test::run(client->request(HttpMethod::Get, path, {}, std::nullopt, false));
        // Every row is an error, the 200 rows included, so the result must hold an error before
        // any field is compared.
        ASSERT_FALSE(result.has_value());
        const ApiError& e = result.error();
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.status, c.status_out);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.retry_after, c.retry_after);
        EXPECT_EQ(e.can_change_at, c.can_change_at);
    }
}

// Empty and white-space-only bodies, U+3000 included, decode as JSON null; invalid UTF-8 inside a
// string is replaced with U+FFFD instead of failing the parse.
TEST(DecodeResponse, SuccessValues) {
    struct Case {
        const char* body;
        Json expected;
    };
    const Case cases[] = {
        {"", nullptr},
        {" \n\t\u3000", nullptr}, // Unicode white space only
        {"[1,2]", Json::array({1, 2})},
        {"\"text\"", "text"},
        {"{\"a\":\"\xff\"}", Json{{"a", "\xEF\xBF\xBD"}}}, // invalid UTF-8 replaced
    };
    testing::FakeService fake;
    auto client = test::client_for(fake);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Every case uses the same path and scripts it again just before its own request.
        fake.script("GET", "/value", testing::FakeReply::raw(200, "application/json", c.body), 1);
        auto result =
            test::run(client->request(HttpMethod::Get, "/value", {}, std::nullopt, false));
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, c.expected);
    }
}

// Even a 200 with a JSON content type becomes a Network error when reading the body failed; the
// message follows the transport error kind (Connect versus Timeout), and no status is kept.
TEST(DecodeResponse, BodyReadFailureIsATransportError) {
    auto r = response(200, "application/json", "{\"partial");
    // The partial body is never parsed: the read error decides the result.
    r.body_error = http::TransportError{http::TransportError::Kind::Connect, "cut"};
    auto result = decode_response(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ApiErrorKind::Network);
    EXPECT_EQ(result.error().message,
              "Không kết nối được tới Quillmark. Kiểm tra mạng và thử lại.");
    EXPECT_FALSE(result.error().status);

    r.body_error = http::TransportError{http::TransportError::Kind::Timeout, "slow"};
    EXPECT_EQ(decode_response(r).error().message,
              "Máy chủ phản hồi quá lâu. Kiểm tra mạng và thử lại.");
}

// Example: nested(3) gives "[[[1]]]".
std::string nested(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Example: nested_objects(2) gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i)
        out += "{\"a\":";
    return out + "1" + std::string(depth, '}');
}

// Copying or writing a value recurses once per level, so a reply nested past the limit is
// refused as not JSON before anything else sees it.
TEST(DecodeResponse, NestingPastTheLimitIsNotJson) {
    struct Case {
        const char* name;
        std::string body;
        bool read;
    };
    // The limit is inclusive: exactly kMaxJsonDepth levels pass and one more fails, for arrays and
    // objects alike, while brackets inside strings, even after an escaped quote, are not counted.
    const Case cases[] = {
        {"arrays at the limit", nested(kMaxJsonDepth), true},
        {"arrays one deeper", nested(kMaxJsonDepth + 1), false},
        {"objects at the limit", nested_objects(kMaxJsonDepth), true},
        {"objects one deeper", nested_objects(kMaxJsonDepth + 1), false},
        {"arrays 100 000 deep", nested(100'000), false},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", true},
        {"nor after an escaped quote", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
    };
    testing::FakeService fake;
    auto client = test::client_for(fake);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script("GET", "/nested", testing::FakeReply::raw(200, "application/json", c.body), 1);
        auto result =
            test::run(client->request(HttpMethod::Get, "/nested", {}, std::nullopt, false));
        if (c.read) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            // Comparing the dump with the body shows the accepted value is kept whole and written
            // back byte for byte.
            EXPECT_EQ(dump_json(*result), c.body);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, ApiErrorKind::Parse);
            EXPECT_EQ(result.error().message, "Phản hồi từ máy chủ không hợp lệ.");
        }
    }
}

// Deep values where the readers copy or show them: an error, never a crash; the value shown in
// the error is cut short.
TEST(Records, DeepOrLargeValuesInRepliesAreErrors) {
    // A value nested far past the limit in the deposits meta, in a deposit's amount, or in a price
    // makes the whole reply a Parse error.
    testing::FakeService fake;
    auto client = test::signed_in_client(fake);
    // 100 000 brackets on each side make 200 000 bytes.
    const std::string deep = nested(100'000); // 200 KB
    auto reply = [&](const char* path, std::string body) {
        fake.script("GET", path, testing::FakeReply::raw(200, "application/json", std::move(body)),
                    1);
    };

    // The record list is empty, so only the deep meta value can cause the error.
    reply("/client/deposits", R"({"data":[],"meta":)" + deep + "}");
    auto meta = test::run(client->deposits(1, 10));
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().kind, ApiErrorKind::Parse);

    reply("/client/deposits", R"({"data":[{"id":1,"amount":)" + deep + "}]}");
    auto amount = test::run(client->deposits(1, 10));
    ASSERT_FALSE(amount);
    EXPECT_EQ(amount.error().kind, ApiErrorKind::Parse);

    reply("/client/pricing", R"([{"id":1,"keyType":"NORMAL","duration":30,"price":)" + deep + "}]");
    auto price = test::run(client->pricing());
    ASSERT_FALSE(price);
    EXPECT_EQ(price.error().kind, ApiErrorKind::Parse);

    // Within the limit the reader names the value, cut short.
    std::string wide = "[7";
    // The wide array ends up with 50 001 elements.
    for (int i = 0; i < 50'000; ++i)
        wide += ",7";
    wide += "]";
    const std::string long_text = "\"" + std::string(100'000, 'x') + "\"";
    // These values are accepted by the parser, since kMaxJsonDepth - 4 leaves room for the
    // enclosing array and object, but none of them is a usable price.
    for (const auto& value : {nested(kMaxJsonDepth - 4), wide, long_text}) {
        reply("/client/pricing",
              R"([{"id":1,"keyType":"NORMAL","duration":30,"price":)" + value + "}]");
        auto shown = test::run(client->pricing());
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error().kind, ApiErrorKind::Parse);
        // Under 300 bytes, though each value runs to tens of thousands of bytes, so the message
        // must quote a shortened form.
        EXPECT_LT(shown.error().message.size(), 300u) << shown.error().message;
    }
}

// Pins the camelCase names and Parse's numeric value 8, so renaming a kind or reordering the enum
// fails here.
TEST(ApiErrorKinds, CamelCaseNamesAndBytes) {
    EXPECT_EQ(api_error_kind_name(ApiErrorKind::SessionExpired), "sessionExpired");
    EXPECT_EQ(api_error_kind_name(ApiErrorKind::InsufficientBalance), "insufficientBalance");
    EXPECT_EQ(static_cast<int>(ApiErrorKind::Parse), 8);
}

} // namespace
} // namespace qm
