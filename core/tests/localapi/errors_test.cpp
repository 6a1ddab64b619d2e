/*
 * Tests for LocalApiError, the local API's error type: the JSON body, the HTTP response built from
 * it, the reason phrases and the helpers that supply default codes. Bodies are compared as the
 * exact serialised text from dump_json. That checks both member order and which optional members
 * appear.
 */
#include <gtest/gtest.h>

#include "localapi/local_api_error.hpp"

namespace qm::localapi {
namespace {

// retryAfter and canChangeAt come after message, and each appears only when set; busy shows
// retryAfter alone.
TEST(LocalApiError, BodyHasItsMembersInOrderAndOnlyThoseSet) {
    struct Case {
        LocalApiError error;
        std::string body;
    };
    LocalApiError limited = LocalApiError::make(429, "RATE_LIMITED", "Đợi");
    limited.retry_after = 42;
    limited.can_change_at = "2026-12-14T10:00:00Z";
    LocalApiError busy = LocalApiError::make(409, "BUSY", "b");
    busy.retry_after = 5;
    const Case cases[] = {
        {LocalApiError::make(404, "ROUTE_NOT_FOUND", "Không có endpoint này. Xem /docs."),
         R"({"statusCode":404,"error":"Not Found","code":"ROUTE_NOT_FOUND","message":"Không có endpoint này. Xem /docs."})"},
        {limited,
         R"({"statusCode":429,"error":"Too Many Requests","code":"RATE_LIMITED","message":"Đợi","retryAfter":42,"canChangeAt":"2026-12-14T10:00:00Z"})"},
        {busy, R"({"statusCode":409,"error":"Conflict","code":"BUSY","message":"b","retryAfter":5})"},
        {LocalApiError::make(499, "X", "m"), R"({"statusCode":499,"error":"Error","code":"X","message":"m"})"},
        {LocalApiError::make(1000, "X", "m"), R"({"statusCode":1000,"error":"Error","code":"X","message":"m"})"},
        {LocalApiError::make(99, "X", "m"), R"({"statusCode":99,"error":"Error","code":"X","message":"m"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump_json(error_body(c.error)), c.body);
}

TEST(LocalApiError, ResponseCarriesStatusAndHeaders) {
    struct Case {
        LocalApiError error;
        unsigned status;
        // A null retry_after means the response must have no Retry-After header.
        const char* retry_after; // nullptr: no header
        bool authenticate;
    };
    LocalApiError limited = LocalApiError::make(429, "RATE_LIMITED", "x");
    limited.retry_after = 42;
    LocalApiError busy = LocalApiError::make(409, "BUSY", "x");
    busy.retry_after = 7;
    const Case cases[] = {
        {LocalApiError::make(401, "UNAUTHORIZED", "x"), 401, nullptr, true},
        {LocalApiError::make(403, "FORBIDDEN_HOST", "x"), 403, nullptr, false},
        {limited, 429, "42", false},
        {busy, 409, "7", false},
        {LocalApiError::make(1234, "ODD", "x"), 500, nullptr, false},
    };
    for (const auto& c : cases) {
        // into_response copies retry_after into Retry-After and adds WWW-Authenticate only for
        // 401; content type is always JSON here.
        Response res = LocalApiError(c.error).into_response();
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res[http::field::content_type], "application/json");
        if (c.retry_after) EXPECT_EQ(res[http::field::retry_after], c.retry_after);
        else EXPECT_EQ(res.count(http::field::retry_after), 0u);
        if (c.authenticate) EXPECT_EQ(res[http::field::www_authenticate], R"(Bearer realm="Quillmark Desktop")");
        else EXPECT_EQ(res.count(http::field::www_authenticate), 0u);
    }
}

TEST(LocalApiError, ReasonPhrases) {
    // Successful or zero statuses also fall back to "Error", and 3xx statuses such as 306 are not
    // given a phrase.
    const std::pair<unsigned, std::string_view> cases[] = {
        {400, "Bad Request"}, {402, "Payment Required"}, {406, "Not Acceptable"}, {413, "Payload Too Large"},
        {415, "Unsupported Media Type"}, {431, "Request Header Fields Too Large"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {299, "Error"}, {0, "Error"},
        // A service's 4xx passes through: registered ones by their phrase, the rest as "Error".
        {425, "Too Early"}, {421, "Misdirected Request"}, {418, "Error"}, {306, "Error"}, {499, "Error"},
    };
    for (auto [status, phrase] : cases)
        EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(LocalApiError, KeyNotFoundAndCodeDefaults) {
    auto e = LocalApiError::key_not_found(101);
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.code, "KEY_NOT_FOUND");
    EXPECT_EQ(e.message, "Không tìm thấy key #101 trong tài khoản.");
    // Only a missing code is replaced by the default; an empty string is kept as it is.
    EXPECT_EQ(error_code_or_default(std::nullopt), "QUILLMARK_ERROR");
    EXPECT_EQ(error_code_or_default(""), "");
    EXPECT_EQ(rejected_code_or_default(std::nullopt), "QUILLMARK_REJECTED");
    EXPECT_EQ(rejected_code_or_default("E1"), "E1");
}

} // namespace
} // namespace qm::localapi
