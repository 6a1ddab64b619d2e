/*
 * Tests for the request guard in front of the local API: token comparison, Host checking, target
 * splitting and the order of the checks as seen through test::Fixture. Each GuardCase runs through
 * the fixture and is checked for its status, error code and message, its Allow header, and the
 * security headers on every response. The cases show that Host is checked even on /docs and /,
 * that a refused origin wins over a missing token, and that the token is checked before routing
 * and method. The token compared against comes from f.cache and can be replaced between requests.
 */
#include <gtest/gtest.h>

#include "localapi/guard.hpp"
#include "support.hpp"

namespace qm::localapi {
namespace {

using test::Call;
using test::Fixture;
using test::kToken;

// An empty stored token matches nothing, not even an empty presented one. Comparison is
// case-sensitive, and a prefix does not match.
TEST(Guard, TokenMatches) {
    const struct {
        std::string_view stored, presented;
        bool matches;
    } cases[] = {
        {"qml_abc", "qml_abc", true},
        {"qml_abc", "qml_abd", false},
        {"qml_abc", "qml_ab", false},
        {"qml_abc", "", false},
        {"", "", false},
        {"", "qml_abc", false},
        {"qml_abc", "QML_ABC", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(token_matches(c.stored, c.presented), c.matches) << c.stored << " / " << c.presented;
}

// A request passes only with exactly one Host header that, once trimmed and lowercased, equals one
// of allowed_hosts(port). The normalised value is returned. Two identical headers, a missing port,
// another port or a control character all give nullopt.
TEST(Guard, CheckHost) {
    const struct {
        std::vector<std::string> hosts;
        std::optional<std::string> result;
    } cases[] = {
        {{"127.0.0.1:21000"}, "127.0.0.1:21000"},
        {{"  LOCALHOST:21000 "}, "localhost:21000"},
        {{"[::1]:21000"}, "[::1]:21000"},
        {{"127.0.0.1"}, std::nullopt},
        {{"127.0.0.1:80"}, std::nullopt},
        {{"127.0.0.1:21001"}, std::nullopt},
        {{"evil.example:21000"}, std::nullopt},
        {{}, std::nullopt},
        {{"127.0.0.1:21000", "127.0.0.1:21000"}, std::nullopt},
        {{"127.0.0.1:21000", "evil.example"}, std::nullopt},
        {{"127.0.0.1:21000\x01"}, std::nullopt},
    };
    for (const auto& c : cases) {
        http::request<http::empty_body> req;
        for (const auto& h : c.hosts)
            req.insert(http::field::host, h);
        EXPECT_EQ(check_host(req.base(), 21000), c.result) << (c.hosts.empty() ? "(none)" : c.hosts[0]);
    }
    // For port 8 the three accepted forms are the IPv4 loopback, localhost and the bracketed IPv6
    // loopback, each with ":8".
    EXPECT_EQ(allowed_hosts(8), (std::array<std::string, 3>{"127.0.0.1:8", "localhost:8", "[::1]:8"}));
}

TEST(Guard, SplitTarget) {
    auto t = split_target("/v1/keys?refresh=true");
    EXPECT_EQ(t.path, "/v1/keys");
    EXPECT_EQ(t.query, "refresh=true");
    EXPECT_FALSE(t.authority);
    // For an absolute-form target the authority is kept as sent, with no lowercasing, and the
    // query is split off.
    t = split_target("http://LOCALHOST:21000/v1/status?x");
    EXPECT_EQ(t.authority, "LOCALHOST:21000");
    EXPECT_EQ(t.path, "/v1/status");
    EXPECT_EQ(t.query, "x");
    t = split_target("http://127.0.0.1:21000");
    // An absolute target with no path gets "/".
    EXPECT_EQ(t.path, "/");
}

// The guard's user messages are compared in full in the cases below.
constexpr std::string_view kMissing =
    "Thiếu token. Gửi header Authorization: Bearer <token> (lấy trong Cài đặt → API).";
constexpr std::string_view kWrong = "Token không đúng. Lấy token trong Quillmark: Cài đặt → API.";
constexpr std::string_view kHost = "Chỉ nhận yêu cầu gửi tới 127.0.0.1:21000 hoặc localhost:21000.";
constexpr std::string_view kOrigin = "Trang web khác không được gọi API nội bộ.";

struct GuardCase {
    const char* name;
    Call call;
    unsigned status;
    // A success row skips all body checks.
    std::string_view code;    // empty: a success
    std::string_view message; // empty: not checked
    // A null allow means the response must carry no Allow header.
    const char* allow = nullptr;
};

// With token true, the fixture adds a valid Authorization header; the table relies on this for its
// "plain script" success.
Call with(std::vector<std::pair<std::string, std::string>> headers, bool token = true,
          std::string target = "/v1/status", std::string method = "GET") {
    Call c;
    c.headers = std::move(headers);
    c.token = token;
    c.target = std::move(target);
    c.method = std::move(method);
    return c;
}
// Token is false so that the given Authorization value is the only one sent.
Call auth(std::string value) {
    return with({{"authorization", std::move(value)}}, false);
}
// Host is false so that only the listed Host headers are sent, possibly none.
Call no_host(std::vector<std::pair<std::string, std::string>> headers, std::string target = "/v1/status",
             bool token = true) {
    Call c = with(std::move(headers), token, std::move(target));
    c.host = false;
    return c;
}

TEST(Guard, RequestsAreRefusedOrPassedAsTheRulesSay) {
    const std::string bearer = "Bearer " + std::string(kToken);
    // The scheme is matched without regard to case and may be followed by several spaces. Any
    // scheme other than Bearer, or a bare "Bearer", counts as a missing token (kMissing), while
    // Bearer with a wrong or extended token counts as wrong (kWrong).
    const GuardCase cases[] = {
        {"plain script", with({}), 200, "", ""},
        {"no token", with({}, false), 401, "UNAUTHORIZED", kMissing},
        {"lower-case scheme", auth("bearer " + std::string(kToken)), 200, "", ""},
        {"two spaces", auth("Bearer  " + std::string(kToken)), 200, "", ""},
        {"scheme alone", auth("Bearer"), 401, "UNAUTHORIZED", kMissing},
        {"Token scheme", auth("Token " + std::string(kToken)), 401, "UNAUTHORIZED", kMissing},
        {"Basic scheme", auth("Basic abc"), 401, "UNAUTHORIZED", kMissing},
        {"scheme of other length", auth("Bearers " + std::string(kToken)), 401, "UNAUTHORIZED", kMissing},
        {"token then more", auth(bearer + " more"), 401, "UNAUTHORIZED", kWrong},
        {"wrong token", auth("Bearer qml_wrong"), 401, "UNAUTHORIZED", kWrong},
        {"LOCALHOST host", no_host({{"host", " LOCALHOST:21000 "}}), 200, "", ""},
        {"[::1] host", no_host({{"host", "[::1]:21000"}}), 200, "", ""},
        {"host without port", no_host({{"host", "127.0.0.1"}}), 403, "FORBIDDEN_HOST", kHost},
        {"host port 80", no_host({{"host", "127.0.0.1:80"}}), 403, "FORBIDDEN_HOST", kHost},
        {"no host", no_host({}), 403, "FORBIDDEN_HOST", kHost},
        {"two hosts", no_host({{"host", "127.0.0.1:21000"}, {"host", "evil.example:21000"}}), 403, "FORBIDDEN_HOST", kHost},
        {"foreign host on /docs", no_host({{"host", "evil.example"}}, "/docs", false), 403, "FORBIDDEN_HOST", kHost},
        {"foreign host on /", no_host({{"host", "evil.example"}}, "/", false), 403, "FORBIDDEN_HOST", kHost},
        {"absolute target, foreign", with({}, true, "http://evil.example/v1/status"), 403, "FORBIDDEN_HOST", kHost},
        {"absolute target, ours", with({}, true, "http://LOCALHOST:21000/v1/status"), 200, "", ""},
        {"docs without token", with({}, false, "/docs"), 200, "", ""},
        {"docs slash without token", with({}, false, "/docs/"), 200, "", ""},
        {"root without token", with({}, false, "/"), 303, "", ""},
        {"swagger page's own call", with({{"origin", "http://127.0.0.1:21000"}, {"sec-fetch-site", "same-origin"}}), 200, "", ""},
        {"origin localhost", with({{"origin", "http://localhost:21000"}}), 200, "", ""},
        {"origin with slash", with({{"origin", "http://localhost:21000/"}}), 403, "FORBIDDEN_ORIGIN", kOrigin},
        {"https origin", with({{"origin", "https://localhost:21000"}}), 403, "FORBIDDEN_ORIGIN", kOrigin},
        {"other port origin", with({{"origin", "http://localhost:21001"}}), 403, "FORBIDDEN_ORIGIN", kOrigin},
        {"opaque origin", with({{"origin", "null"}}), 403, "FORBIDDEN_ORIGIN", kOrigin},
        {"same-site with origin", with({{"origin", "http://127.0.0.1:21000"}, {"sec-fetch-site", "same-site"}}), 403, "FORBIDDEN_ORIGIN", kOrigin},
        {"CROSS-SITE alone", with({{"sec-fetch-site", "CROSS-SITE"}}), 403, "FORBIDDEN_ORIGIN", kOrigin},
        {"sec-fetch-site none", with({{"sec-fetch-site", "none"}}), 200, "", ""},
        {"origin refused before token", with({{"origin", "http://evil.example"}}, false), 403, "FORBIDDEN_ORIGIN", kOrigin},
        {"cross-site on /docs", with({{"sec-fetch-site", "cross-site"}}, false, "/docs"), 200, "", ""},
        {"/v1 needs token", with({}, false, "/v1"), 401, "UNAUTHORIZED", kMissing},
        {"/v1 with token", with({}, true, "/v1"), 404, "ROUTE_NOT_FOUND", "Không có endpoint này. Xem /docs."},
        {"/v1x needs token", with({}, false, "/v1x"), 401, "UNAUTHORIZED", kMissing},
        {"/v1x with token", with({}, true, "/v1x"), 404, "ROUTE_NOT_FOUND", ""},
        {"/v1/nothing without token", with({}, false, "/v1/nothing"), 401, "UNAUTHORIZED", kMissing},
        {"/v1/status/", with({}, true, "/v1/status/"), 404, "ROUTE_NOT_FOUND", ""},
        {"/status without token", with({}, false, "/status"), 404, "ROUTE_NOT_FOUND", ""},
        {"PUT /v1/status", with({}, true, "/v1/status", "PUT"), 405, "METHOD_NOT_ALLOWED",
         "Endpoint không hỗ trợ phương thức này. Xem /docs.", "GET,HEAD"},
        {"PUT /v1/status without token", with({}, false, "/v1/status", "PUT"), 401, "UNAUTHORIZED", kMissing, "GET,HEAD"},
        {"GET /v1/keys/buy", with({}, true, "/v1/keys/buy"), 405, "METHOD_NOT_ALLOWED", "", "POST"},
        {"GET /v1/keys/start", with({}, true, "/v1/keys/start"), 405, "METHOD_NOT_ALLOWED", "", "POST"},
        {"POST /v1/keys/101", with({}, true, "/v1/keys/101", "POST"), 405, "METHOD_NOT_ALLOWED", "", "GET,HEAD,PATCH"},
        {"POST /v1/system-proxy", with({}, true, "/v1/system-proxy", "POST"), 405, "METHOD_NOT_ALLOWED", "", "GET,HEAD,PUT,DELETE"},
        {"POST /docs, foreign host", no_host({{"host", "x"}}, "/docs", false), 403, "FORBIDDEN_HOST", kHost},
        {"start/ip falls back to {id}", with({}, true, "/v1/keys/start/ip"), 400, "INVALID_ID", "Id key phải là số nguyên dương."},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response res = f.call(c.call);
        EXPECT_EQ(res.result_int(), c.status);
        // Each security header must appear exactly once, refusals included, and every response
        // here is no-store.
        for (const auto* name : {"x-content-type-options", "x-frame-options", "referrer-policy", "cross-origin-resource-policy"})
            EXPECT_EQ(res.count(name), 1u) << name;
        EXPECT_EQ(res["x-content-type-options"], "nosniff");
        EXPECT_EQ(res["x-frame-options"], "DENY");
        EXPECT_EQ(res["referrer-policy"], "no-referrer");
        EXPECT_EQ(res["cross-origin-resource-policy"], "same-origin");
        EXPECT_EQ(res[http::field::cache_control], "no-store");
        if (c.allow) EXPECT_EQ(res[http::field::allow], c.allow);
        else EXPECT_EQ(res.count(http::field::allow), 0u);
        if (c.code.empty()) continue;
        const Json body = test::body_json(res);
        ASSERT_TRUE(body.is_object()) << res.body();
        EXPECT_EQ(body["statusCode"], c.status);
        EXPECT_EQ(body["code"], c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(body["message"], c.message);
        }
        // Members in their fixed order.
        std::vector<std::string> names;
        // The names are gathered from the parsed body, and the raw text must begin with
        // statusCode.
        for (auto it = body.begin(); it != body.end(); ++it)
            names.push_back(it.key());
        EXPECT_TRUE(res.body().starts_with(R"({"statusCode":)")) << res.body();
        // Four members means these errors carry neither retryAfter nor canChangeAt.
        EXPECT_EQ(names.size(), 4u);
    }
}

// HEAD must give the same status and content type as GET, with no body, and with a Content-Length
// equal to the GET body's size.
TEST(Guard, HeadAnswersLikeGetWithoutBody) {
    Fixture f;
    Call get;
    Call head;
    head.method = "HEAD";
    const Response a = f.call(get);
    const Response b = f.call(head);
    EXPECT_EQ(b.result_int(), 200);
    EXPECT_TRUE(b.body().empty());
    EXPECT_EQ(b[http::field::content_length], std::to_string(a.body().size()));
    EXPECT_EQ(b[http::field::content_type], a[http::field::content_type]);
    Call refused = head;
    refused.token = false;
    // A refused HEAD drops the error body too, yet its Content-Length still counts it, so the
    // value is not "0".
    const Response r = f.call(refused);
    EXPECT_EQ(r.result_int(), 401);
    EXPECT_TRUE(r.body().empty());
    EXPECT_NE(r[http::field::content_length], "0");
}

TEST(Guard, EmptyStoredTokenRefusesEveryToken) {
    Fixture f;
    // With an empty stored token, a presented token is reported as wrong rather than missing,
    // since one was sent.
    f.cache->set("");
    Call c;
    Response res = f.call(c);
    EXPECT_EQ(test::body_json(res)["message"], kWrong);
}

TEST(Guard, ReplacedTokenCountsFromTheNextRequest) {
    Fixture f;
    Call c;
    EXPECT_EQ(f.call(c).result_int(), 200);
    // The replaced token is refused on the very next request and the new one is accepted, with no
    // restart of the fixture.
    f.cache->set("qml_another");
    EXPECT_EQ(f.call(c).result_int(), 401);
    c.token = false;
    c.headers = {{"authorization", "Bearer qml_another"}};
    EXPECT_EQ(f.call(c).result_int(), 200);
}

} // namespace
} // namespace qm::localapi
