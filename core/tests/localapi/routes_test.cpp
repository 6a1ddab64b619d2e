// Every /v1 route over real HTTP against the fake backend: one table per group of routes.
#include <gtest/gtest.h>

#include <functional>

#include "live_server.hpp"
#include "api/qr_image.hpp"
#include "localapi/quote.hpp"
#include "localapi/topup.hpp"

namespace qm::localapi {
namespace {

using test::HttpReply;
using test::LiveServer;

// One request and what its reply must show: the HTTP status, then for an error the code and a
// message prefix, then an optional check that sees both the reply and the fake backend.
struct RouteCase {
    std::string method;
    std::string target;
    std::string body;
    unsigned status;
    std::string code;           // of an error body; empty for a success
    std::string message_prefix; // of an error body
    std::function<void(const HttpReply&, qm::testing::FakeBackend&)> check = {};
};

// Runs the cases in order on one server, so state left by earlier cases, such as started keys,
// saved notes and the backend's call log, is visible to later ones. SCOPED_TRACE labels any
// failure with the method, target and up to 80 body characters.
void run_table(LiveServer& server, const std::vector<RouteCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 80));
        const HttpReply reply = server.fetch(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.code.empty()) {
            // An error body must repeat the HTTP status in statusCode and start its message with
            // the expected prefix; an empty prefix accepts any message.
            const Json body = reply.json();
            EXPECT_EQ(body["code"], c.code) << reply.body;
            EXPECT_EQ(body["statusCode"], c.status);
            EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.message_prefix)) << reply.body;
        }
        if (c.check) c.check(reply, *server.backend);
    }
}

// No reply may ever carry a proxy key or the user's API key.
void expect_no_secrets(const LiveServer& server) {
    // Checks every proxy key the backend knows, plus the user API key, against every body this
    // server returned; this relies on fetch recording each body.
    auto secrets = server.backend->proxy_keys();
    secrets.emplace_back(qm::testing::FakeBackend::kUserApiKey);
    for (const auto& body : server.bodies)
        for (const auto& secret : secrets)
            EXPECT_EQ(body.find(secret), std::string::npos) << body;
}

// Passes when the backend's call log holds exactly this text anywhere; the order of calls is not
// checked.
auto has_call(std::string call) {
    return [call](const HttpReply&, qm::testing::FakeBackend& b) {
        const auto calls = b.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
    };
}
// Compares the value a JSON pointer such as "/id" selects against the expected value.
auto json_is(std::string pointer, Json value) {
    return [pointer, value](const HttpReply& r, qm::testing::FakeBackend&) {
        EXPECT_EQ(r.json()[Json::json_pointer(pointer)], value) << pointer << " in " << r.body;
    };
}
// Compares exact bytes, so member order and number formatting are checked too.
auto body_is(std::string text) {
    return [text](const HttpReply& r, qm::testing::FakeBackend&) { EXPECT_EQ(r.body, text); };
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(Routes, SingleKey) {
    LiveServer s;
    // Every change_ip on this server fails with a 429 that carries a retry time, which the last
    // case checks in both the header and the body.
    s.backend->fail("change_ip", [] {
        auto e = LocalApiError::make(429, "RATE_LIMITED", "Vui lòng đợi 42 giây nữa để đổi IP.");
        e.retry_after = 42;
        e.can_change_at = "2026-12-14T10:00:42+00:00";
        return e;
    }());
    // Two leading spaces, 100 multi-byte letters, then a space and JSON escapes for a tab and
    // U+3000. The note must come back as just the 100 letters, so trimming covers those characters
    // and length is counted in characters, not bytes.
    const std::string note100 = "  " + repeat("ắ", 100) + " \\t\\u3000";
    // Ids are parsed first, so PATCH on abc with a non-JSON body gives INVALID_ID, and +101 reads
    // as 101. A note is trimmed before set_note, a blank note is saved as null, and {} or a null
    // note is refused as missing. Start takes an optional body in which provinceId 0 means none,
    // logged as "-"; stop ignores its body even when it is not JSON. Auto-rotate replies carry the
    // backend's value, so key 102 shows 65 after asking for 30, and -5 fails decoding before the
    // interval rules.
    run_table(s, {
        {"GET", "/v1/keys", "", 200, "", "", [](const HttpReply& r, auto&) {
             const Json keys = r.json();
             // The fake backend holds four keys, the fourth expired; member order is fixed, and
             // empty values are written as null rather than left out.
             ASSERT_EQ(keys.size(), 4u);
             EXPECT_EQ(keys[0]["id"], 101);
             EXPECT_EQ(keys[3]["expired"], true);
             // All 23 members, in order, null when empty.
             EXPECT_TRUE(r.body.starts_with(R"([{"id":101,"keyType":"NORMAL","maskedKey":)")) << r.body;
             EXPECT_NE(r.body.find(R"("running":false,"port":null,"httpProxy":null,"socks5Proxy":null,"systemProxy":false,)"),
                       std::string::npos);
             EXPECT_NE(r.body.find(R"("nextAutoChangeAt":null,"stats":null})"), std::string::npos);
         }},
        {"GET", "/v1/keys?refresh=true", "", 200, "", "", has_call("list_keys refresh")},
        {"GET", "/v1/keys?refresh=yes", "", 400, "INVALID_QUERY", "Tham số không hợp lệ: "},
        {"GET", "/v1/keys/0", "", 400, "INVALID_ID", "Id key phải là số nguyên dương."},
        {"GET", "/v1/keys/abc", "", 400, "INVALID_ID", ""},
        {"GET", "/v1/keys/999999", "", 404, "KEY_NOT_FOUND", "Không tìm thấy key #999999 trong tài khoản."},
        {"GET", "/v1/keys/+101", "", 200, "", "", json_is("/id", 101)},
        {"PATCH", "/v1/keys/102", R"({"note":"  Shop 1  "})", 200, "", "", has_call("set_note 102 Shop 1")},
        {"PATCH", "/v1/keys/102", R"({"note":"   "})", 200, "", "", json_is("/note", nullptr)},
        {"PATCH", "/v1/keys/102", "{}", 400, "INVALID_BODY", "Thiếu trường note."},
        {"PATCH", "/v1/keys/102", R"({"note":null})", 400, "INVALID_BODY", "Thiếu trường note."},
        {"PATCH", "/v1/keys/102", R"({"note":")" + note100 + R"("})", 200, "", "", json_is("/note", repeat("ắ", 100))},
        {"PATCH", "/v1/keys/102", R"({"note":")" + repeat("ắ", 101) + R"("})", 400, "NOTE_TOO_LONG", "Ghi chú tối đa 100 ký tự."},
        {"PATCH", "/v1/keys/abc", "not json", 400, "INVALID_ID", ""},
        {"POST", "/v1/keys/102/start", "", 200, "", "", json_is("/running", true)},
        {"POST", "/v1/keys/103/start", R"({"provinceId":0})", 200, "", "", has_call("start_key 103 -")},
        {"POST", "/v1/keys/101/start", R"({"provinceId":5})", 200, "", "", has_call("start_key 101 5")},
        {"POST", "/v1/keys/101/start", R"({"provinceId":-2})", 400, "INVALID_PROVINCE", "provinceId không hợp lệ."},
        {"POST", "/v1/keys/104/start", "", 409, "KEY_EXPIRED", ""},
        {"POST", "/v1/keys/101/stop", "{not json", 200, "", "", [](const HttpReply& r, auto&) {
             EXPECT_EQ(r.json()["running"], false);
             EXPECT_EQ(r.json()["stats"], nullptr);
             EXPECT_EQ(r.json()["port"], 21003) << "a stopped key keeps its remembered port";
         }},
        {"GET", "/v1/keys/102/ip", "", 200, "", "", [](const HttpReply& r, auto& b) {
             // Without check=true the reply is built from known state, so checked is false and
             // check_ip is never called. With check=true the public IP comes from the backend, and
             // a key that is not running gets 409.
             EXPECT_TRUE(r.body.starts_with(R"({"keyId":102,"running":true,"upstream":)")) << r.body;
             EXPECT_EQ(r.json()["checked"], false);
             EXPECT_EQ(b.count_calls("check_ip"), 0u);
         }},
        {"GET", "/v1/keys/102/ip?check=true", "", 200, "", "", [](const HttpReply& r, auto&) {
             EXPECT_EQ(r.json()["checked"], true);
             EXPECT_EQ(r.json()["publicIp"], "203.0.113.102");
         }},
        {"GET", "/v1/keys/101/ip?check=true", "", 409, "KEY_NOT_RUNNING", ""},
        {"GET", "/v1/keys/101/ip?check=1", "", 400, "INVALID_QUERY", ""},
        {"PUT", "/v1/keys/102/auto-rotate", R"({"intervalSeconds":30})", 200, "", "", json_is("/autoRotateSeconds", 65)},
        {"PUT", "/v1/keys/103/auto-rotate", R"({"intervalSeconds":30})", 200, "", "", json_is("/autoRotateSeconds", 30)},
        {"PUT", "/v1/keys/102/auto-rotate", R"({"intervalSeconds":0})", 200, "", "", json_is("/autoRotateSeconds", nullptr)},
        {"PUT", "/v1/keys/102/auto-rotate", R"({"intervalSeconds":null})", 200, "", "", json_is("/autoRotateSeconds", nullptr)},
        {"PUT", "/v1/keys/102/auto-rotate", "{}", 400, "INVALID_BODY", "Thiếu intervalSeconds"},
        {"PUT", "/v1/keys/102/auto-rotate", R"({"intervalSeconds":86401})", 400, "INVALID_INTERVAL", "intervalSeconds tối đa 86400 giây"},
        {"PUT", "/v1/keys/102/auto-rotate", R"({"intervalSeconds":-5})", 400, "INVALID_BODY", "Body JSON không hợp lệ: invalid value"},
        {"POST", "/v1/keys/102/change-ip", "", 429, "RATE_LIMITED", "", [](const HttpReply& r, auto&) {
             // The error's retry_after becomes a Retry-After header, and together with
             // can_change_at it forms the last two members of the error body.
             EXPECT_EQ(r.headers.at("retry-after"), "42");
             EXPECT_TRUE(r.body.ends_with(R"("retryAfter":42,"canChangeAt":"2026-12-14T10:00:42+00:00"})")) << r.body;
         }},
    });
    expect_no_secrets(s);
}

TEST(Routes, SingleKeyUnsupportedMediaTypeIsJudgedAfterTheBody) {
    LiveServer s;
    // The body is valid for this route, yet text/plain gets 415, and set_auto_rotate is never
    // reached.
    auto r = s.fetch("PUT", "/v1/keys/102/auto-rotate", R"({"intervalSeconds":5})", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(r.status, 415u);
    EXPECT_EQ(s.backend->count_calls("set_auto_rotate"), 0u);
}

TEST(Routes, BulkNeverRunsMoreThanEightCallsAndKeepsIdOrder) {
    LiveServer s;
    // Each stop_key call takes 200 ms, so all nine would overlap if allowed; an in-flight peak of
    // exactly 8 shows the cap is both reached and kept.
    s.backend->delay("stop_key", std::chrono::milliseconds(200));
    const auto r = s.fetch("POST", "/v1/keys/stop", R"({"ids":[101,102,103,104,201,202,203,204,205]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(s.backend->max_in_flight(), 8u);
    const Json body = r.json();
    // Only the four known keys stop; 201 to 205 fail but still get their own rows.
    EXPECT_EQ(body["succeeded"], 4);
    EXPECT_EQ(body["failed"], 5);
    std::vector<std::int64_t> ids;
    for (const auto& row : body["results"]) {
        ids.push_back(row["id"]);
        EXPECT_NE(row.contains("key"), row.contains("error")) << row;
    }
    // Rows follow the request's id order even though the calls finished concurrently, and each row
    // carries either key or error, never both.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{101, 102, 103, 104, 201, 202, 203, 204, 205}));
    EXPECT_TRUE(r.body.starts_with(R"({"succeeded":4,"failed":5,"results":[{"id":101,"ok":true,"key":{"id":101,)")) << r.body;
}

TEST(Routes, Bulk) {
    LiveServer s;
    auto limited = LocalApiError::make(429, "RATE_LIMITED", "Vui lòng đợi 42 giây nữa để đổi IP.");
    limited.retry_after = 42;
    limited.can_change_at = "2026-12-14T10:00:42+00:00";
    // Only key 102 fails change_ip; every other key succeeds.
    s.backend->fail_key("change_ip", 102, limited);
    // Ids 1 to 1001, one more than the list limit.
    const std::string ids1001 = [] {
        std::string out = R"({"ids":[)";
        for (int i = 1; i <= 1001; ++i)
            out += (i > 1 ? "," : "") + std::to_string(i);
        return out + "]}";
    }();
    // Duplicate ids are dropped keeping first order, and an unknown id fails only its own row. A
    // start range must fit in 1024 to 65535: two ids from 65535 would need 65536 and are refused,
    // one id from 65535 fits, and 1023 is too low. 70000 instead fails u16 decoding as
    // INVALID_BODY. A null startPort starts each key alone with no province. A list holding a zero
    // id or over 1000 ids is refused whole.
    run_table(s, {
        {"POST", "/v1/keys/stop", R"({"ids":[3,3,5,3]})", 200, "", "", [](const HttpReply& r, auto&) {
             const Json body = r.json();
             // [3,3,5,3] reduces to two rows; key 3 is unknown to the backend, so its row is an
             // error while the batch still answers 200.
             ASSERT_EQ(body["results"].size(), 2u);
             EXPECT_EQ(body["results"][0]["id"], 3);
             EXPECT_EQ(body["results"][1]["id"], 5);
             EXPECT_EQ(body["succeeded"].get<int>() + body["failed"].get<int>(), 2);
             EXPECT_EQ(body["results"][0]["error"]["code"], "KEY_NOT_FOUND");
         }},
        {"POST", "/v1/keys/start", R"({"ids":[101,102]})", 200, "", "", json_is("/succeeded", 2)},
        {"POST", "/v1/keys/change-ip", R"({"ids":[101,102]})", 200, "", "", [](const HttpReply& r, auto&) {
             // A per-key 429 stays inside its row with statusCode, reason phrase, retryAfter and
             // canChangeAt, and the batch reply itself gets no Retry-After header.
             EXPECT_EQ(r.headers.count("retry-after"), 0u);
             Json row = r.json()["results"][1];
             ASSERT_TRUE(row.contains("error")) << r.body;
             EXPECT_EQ(row["ok"], false);
             EXPECT_EQ(row["error"]["statusCode"], 429);
             EXPECT_EQ(row["error"]["error"], "Too Many Requests");
             EXPECT_EQ(row["error"]["retryAfter"], 42);
             EXPECT_EQ(row["error"]["canChangeAt"], "2026-12-14T10:00:42+00:00");
             EXPECT_EQ(r.json()["results"][0]["ok"], true);
         }},
        {"POST", "/v1/keys/start", R"({"ids":[101,102],"startPort":65535})", 400, "INVALID_PORT", "Dải 2 cổng phải nằm trong 1024–65535."},
        {"POST", "/v1/keys/start", R"({"ids":[101],"startPort":65535})", 200, "", "", has_call("start_keys 101 65535")},
        {"POST", "/v1/keys/start", R"({"ids":[101],"startPort":1023})", 400, "INVALID_PORT", "Dải 1 cổng"},
        {"POST", "/v1/keys/start", R"({"ids":[101],"startPort":70000})", 400, "INVALID_BODY", "Body JSON không hợp lệ: invalid value: integer `70000`"},
        {"POST", "/v1/keys/start", R"({"ids":[7,7,9],"startPort":65534})", 200, "", "", [](const HttpReply& r, auto& b) {
             // [7,7,9] reduces to two ids, so two ports from 65534 end at 65535 and fit.
             EXPECT_EQ(r.json()["results"].size(), 2u);
             has_call("start_keys 7,9 65534")(r, b);
         }},
        {"POST", "/v1/keys/start", R"({"ids":[102,101],"startPort":30001})", 200, "", "", [](const HttpReply& r, auto&) {
             // Ports are handed out in request order, so 102, listed first, gets 30001.
             EXPECT_EQ(r.json()["results"][0]["key"]["port"], 30001);
             EXPECT_EQ(r.json()["results"][1]["key"]["port"], 30002);
         }},
        {"POST", "/v1/keys/start", R"({"ids":[1],"provinceId":-1,"startPort":30001})", 400, "INVALID_PROVINCE", ""},
        {"POST", "/v1/keys/start", R"({"ids":[101],"startPort":null})", 200, "", "", has_call("start_key 101 -")},
        {"PUT", "/v1/keys/auto-rotate", R"({"ids":[]})", 400, "EMPTY_IDS", "Danh sách ids đang trống."},
        {"PUT", "/v1/keys/auto-rotate", R"({"ids":[1]})", 400, "INVALID_BODY", "Thiếu intervalSeconds"},
        {"PUT", "/v1/keys/auto-rotate", R"({"ids":[101,102],"intervalSeconds":null})", 200, "", "", [](const HttpReply& r, auto& b) {
             // A null interval turns auto-rotate off for every listed key, with one backend call
             // each.
             EXPECT_EQ(r.json()["succeeded"], 2);
             has_call("set_auto_rotate 101 off")(r, b);
             has_call("set_auto_rotate 102 off")(r, b);
         }},
        {"POST", "/v1/keys/change-ip", ids1001, 400, "TOO_MANY_IDS", "Tối đa 1000 key mỗi lần."},
        {"POST", "/v1/keys/stop", R"({"ids":[101,0]})", 400, "INVALID_ID", ""},
    });
    // Both calls come from the 101,102 batch, so no id of the oversized list reached the backend.
    EXPECT_EQ(s.backend->count_calls("change_ip"), 2u) << "the refused list changed nothing";
    expect_no_secrets(s);
}

TEST(Routes, StatusAccountAndSystemProxy) {
    LiveServer s;
    // The port range starts at 64537, and the status reply reports 65535 as its end.
    s.backend->set_port_start(64537);
    const std::string missing_id = "Thiếu keyId. Để tắt proxy toàn máy dùng DELETE /v1/system-proxy.";
    // Every keyId that is missing, null, zero or negative gets the one message pointing to DELETE.
    // An unknown member or a string keyId is a decoding error, and an empty body is missing. The
    // enable and disable replies are compared byte for byte, with keyId and port null once
    // proxying is off.
    run_table(s, {
        {"GET", "/v1/status", "", 200, "", "", [](const HttpReply& r, auto&) {
             EXPECT_EQ(r.json()["portStart"], 64537);
             EXPECT_EQ(r.json()["portEnd"], 65535);
             EXPECT_EQ(r.json()["os"], QM_PLATFORM_NAME);
         }},
        {"GET", "/v1/account", "", 200, "", "", [](const HttpReply& r, auto&) {
             // The balance is written with a decimal part even when whole, and the user's API key
             // is never a member of the account reply.
             EXPECT_NE(r.body.find(R"("balance":186300.0,)"), std::string::npos) << r.body;
             EXPECT_FALSE(r.json().contains("apiKey"));
             EXPECT_TRUE(r.body.starts_with(R"({"id":7,"userName":"khach","email":)")) << r.body;
         }},
        {"PUT", "/v1/system-proxy", "{}", 400, "INVALID_ID", missing_id},
        {"PUT", "/v1/system-proxy", R"({"keyId":null})", 400, "INVALID_ID", missing_id},
        {"PUT", "/v1/system-proxy", R"({"keyId":0})", 400, "INVALID_ID", missing_id},
        {"PUT", "/v1/system-proxy", R"({"keyId":-5})", 400, "INVALID_ID", missing_id},
        {"PUT", "/v1/system-proxy", R"({"keyId":5,"x":1})", 400, "INVALID_BODY", "Body JSON không hợp lệ: unknown field `x`"},
        {"PUT", "/v1/system-proxy", R"({"keyId":"5"})", 400, "INVALID_BODY", ""},
        {"PUT", "/v1/system-proxy", "", 400, "INVALID_BODY", "Thiếu body JSON."},
        {"PUT", "/v1/system-proxy", R"({"keyId":103})", 200, "", "",
         body_is(R"({"supported":true,"enabled":true,"keyId":103,"port":64537})")},
        {"PUT", "/v1/system-proxy", R"({"keyId":102})", 200, "", "", json_is("/keyId", 102)},
        {"DELETE", "/v1/system-proxy", "", 200, "", "", body_is(R"({"supported":true,"enabled":false,"keyId":null,"port":null})")},
        {"GET", "/v1/ports", "", 200, "", "", [](const HttpReply& r, auto&) { EXPECT_EQ(r.json().size(), 2u); }},
    });
    // With system proxy unsupported, PUT answers 501 without calling enable_system_proxy, while
    // GET still answers 200 with supported false.
    s.backend->set_system_proxy_supported(false);
    const auto before = s.backend->count_calls("enable_system_proxy");
    run_table(s, {
        {"PUT", "/v1/system-proxy", R"({"keyId":101})", 501, "UNSUPPORTED", "Hệ điều hành này chưa hỗ trợ proxy toàn máy."},
        {"GET", "/v1/system-proxy", "", 200, "", "", json_is("/supported", false)},
    });
    EXPECT_EQ(s.backend->count_calls("enable_system_proxy"), before);
    // Logged out, status still answers 200 with loginKind null, while account answers 403.
    s.backend->set_logged_in(false);
    run_table(s, {
        {"GET", "/v1/status", "", 200, "", "", [](const HttpReply& r, auto&) {
             EXPECT_EQ(r.json()["loggedIn"], false);
             EXPECT_EQ(r.json()["loginKind"], nullptr);
         }},
        {"GET", "/v1/account", "", 403, "NOT_LOGGED_IN", "Quillmark Desktop chưa đăng nhập."},
    });
    expect_no_secrets(s);
}

TEST(Routes, Ports) {
    LiveServer s;
    // The text form writes one host:port line per key, each ending in a newline, accepts text as a
    // synonym for txt, and adds the socks5 or http scheme when asked. The ids filter allows spaces
    // and a plus sign and treats an empty or blank value as no filter. Unmatched ids such as 103,
    // -4 or 0 simply give no rows, while a trailing comma, letters or overflow are refused. format
    // must be exactly json, txt or text, and scheme is ignored for json.
    run_table(s, {
        {"GET", "/v1/ports", "", 200, "", "", body_is("[]")},
        {"GET", "/v1/ports?format=txt", "", 200, "", "", [](const HttpReply& r, auto&) {
             // With no key running both forms are empty. An unknown scheme still answers 200 here,
             // yet the same query is refused once keys are running, so the scheme is only judged
             // when a row is written.
             EXPECT_EQ(r.body, "");
             EXPECT_EQ(r.headers.at("content-type"), "text/plain; charset=utf-8");
         }},
        {"GET", "/v1/ports?format=txt&scheme=xyz", "", 200, "", "", body_is("")},
        {"POST", "/v1/keys/start", R"({"ids":[102,101],"startPort":21001})", 200, "", ""},
        {"GET", "/v1/ports", "", 200, "", "", body_is(
             R"([{"id":102,"port":21001,"note":null,"httpProxy":"http://127.0.0.1:21001","socks5Proxy":"socks5://127.0.0.1:21001"},)"
             R"({"id":101,"port":21002,"note":"máy chính","httpProxy":"http://127.0.0.1:21002","socks5Proxy":"socks5://127.0.0.1:21002"}])")},
        {"GET", "/v1/ports?format=txt", "", 200, "", "", body_is("127.0.0.1:21001\n127.0.0.1:21002\n")},
        {"GET", "/v1/ports?format=text&scheme=socks5", "", 200, "", "", body_is("socks5://127.0.0.1:21001\nsocks5://127.0.0.1:21002\n")},
        {"GET", "/v1/ports?format=txt&scheme=http", "", 200, "", "", body_is("http://127.0.0.1:21001\nhttp://127.0.0.1:21002\n")},
        {"GET", "/v1/ports?format=txt&ids=101,%20102", "", 200, "", "", body_is("127.0.0.1:21001\n127.0.0.1:21002\n")},
        {"GET", "/v1/ports?format=txt&ids=%2B101", "", 200, "", "", body_is("127.0.0.1:21002\n")},
        {"GET", "/v1/ports?format=txt&ids=", "", 200, "", "", body_is("127.0.0.1:21001\n127.0.0.1:21002\n")},
        {"GET", "/v1/ports?format=txt&ids=%20", "", 200, "", "", body_is("127.0.0.1:21001\n127.0.0.1:21002\n")},
        {"GET", "/v1/ports?format=txt&ids=103,-4,0", "", 200, "", "", body_is("")},
        {"GET", "/v1/ports?ids=101,", "", 400, "INVALID_ID", "ids phải là danh sách số, cách nhau bởi dấu phẩy."},
        {"GET", "/v1/ports?ids=abc", "", 400, "INVALID_ID", ""},
        {"GET", "/v1/ports?ids=99999999999999999999", "", 400, "INVALID_ID", ""},
        {"GET", "/v1/ports?format=JSON", "", 400, "INVALID_QUERY", "format phải là json hoặc txt."},
        {"GET", "/v1/ports?format=xml", "", 400, "INVALID_QUERY", "format phải là json hoặc txt."},
        {"GET", "/v1/ports?format=", "", 400, "INVALID_QUERY", "format phải là json hoặc txt."},
        {"GET", "/v1/ports?format=json&scheme=xyz", "", 200, "", ""},
        {"GET", "/v1/ports?format=txt&scheme=xyz", "", 400, "INVALID_QUERY", "scheme phải là hostport, http hoặc socks5."},
        {"GET", "/v1/ports?limit=5", "", 400, "INVALID_QUERY", "Tham số không hợp lệ: Failed to deserialize query string: unknown field `limit`, expected one of `format`, `scheme`, `ids`"},
        {"GET", "/v1/ports?format=json&format=txt", "", 400, "INVALID_QUERY", ""},
    });
    // Logged out, even an invalid format gets 403, so the login check comes before the query is
    // judged.
    s.backend->set_logged_in(false);
    run_table(s, {{"GET", "/v1/ports?format=xml", "", 403, "NOT_LOGGED_IN", ""}});
}

TEST(Routes, Money) {
    LiveServer s;
    // Entries read as id, key type, duration and price. Quotes take the entry whose duration is 1
    // as the unit price, so NORMAL quotes from 5300 rather than the 30-unit 150000, and VIP from
    // 5701.0000000001 rather than its duration-0 entry.
    s.backend->set_pricing({{1, "NORMAL", 1, 5300}, {2, "NORMAL", 30, 150000}, {3, "VIP_1H", 1, 1900.4},
                            {4, "VIP", 0, 10}, {5, "VIP", 1, 5701.0000000001}});
    // Two NORMAL keys for 7 days cost 5300 × 7 = 37100 each, 74200 in all. For VIP_1H, 1900.4 × 3
    // = 5701.2 rounds up to 5702, while 5701.0000000001 stays 5701. The key type is trimmed and
    // upper-cased, with day as the unit for NORMAL and hour for VIP_1H. quantity must be 1 to 100
    // and duration 1 to 365, and -1 or 1.0 fail decoding. A null quantity passes validation and
    // meets the purchase gate, so real buys and renewals answer 403 while dry runs still quote.
    run_table(s, {
        {"GET", "/v1/pricing", "", 200, "", "", [](const HttpReply& r, auto&) {
             // The pricing list repeats the backend's entries, with duration and price written as
             // decimals.
             EXPECT_TRUE(r.body.starts_with(R"([{"id":1,"keyType":"NORMAL","duration":1.0,"price":5300.0},)")) << r.body;
         }},
        {"POST", "/v1/keys/buy", R"({"keyType":"NORMAL","quantity":2,"duration":7,"dryRun":true})", 200, "", "",
         body_is(R"({"keyType":"NORMAL","quantity":2,"duration":7,"durationUnit":"day","unitPrice":5300.0,"estimatedTotal":74200,"balance":186300.0,"enoughBalance":true})")},
        {"POST", "/v1/keys/buy", R"({"keyType":" vip_1h ","duration":3,"dryRun":true})", 200, "", "", [](const HttpReply& r, auto&) {
             EXPECT_EQ(r.json()["estimatedTotal"], 5702);
             EXPECT_EQ(r.json()["durationUnit"], "hour");
             EXPECT_EQ(r.json()["keyType"], "VIP_1H");
         }},
        {"POST", "/v1/keys/buy", R"({"keyType":"VIP","dryRun":true})", 200, "", "", json_is("/estimatedTotal", 5701)},
        {"POST", "/v1/keys/buy", R"({"keyType":"VIP-1H","dryRun":true})", 400, "INVALID_KEY_TYPE", "keyType phải là NORMAL, VIP hoặc VIP_1H."},
        {"POST", "/v1/keys/buy", R"({"keyType":"VIP","quantity":0})", 400, "INVALID_QUANTITY", "quantity phải từ 1 đến 100."},
        {"POST", "/v1/keys/buy", R"({"keyType":"VIP","quantity":101})", 400, "INVALID_QUANTITY", ""},
        {"POST", "/v1/keys/buy", R"({"keyType":"VIP","quantity":-1})", 400, "INVALID_BODY", ""},
        {"POST", "/v1/keys/buy", R"({"keyType":"VIP","quantity":1.0})", 400, "INVALID_BODY", ""},
        {"POST", "/v1/keys/buy", R"({"quantity":1})", 400, "INVALID_BODY", "Body JSON không hợp lệ: missing field `keyType`"},
        {"POST", "/v1/keys/buy", R"({"keyType":"VIP","duration":0})", 400, "INVALID_DURATION", "duration phải từ 1 đến 365."},
        {"POST", "/v1/keys/buy", R"({"keyType":"VIP","duration":366})", 400, "INVALID_DURATION", ""},
        {"POST", "/v1/keys/buy", R"({"keyType":"VIP","quantity":null})", 403, "PURCHASE_DISABLED", "API chưa được phép mua/gia hạn key."},
        {"POST", "/v1/keys/999/renew", R"({"duration":2})", 404, "KEY_NOT_FOUND", ""},
        {"POST", "/v1/keys/101/renew", R"({"duration":366})", 400, "INVALID_DURATION", ""},
        {"POST", "/v1/keys/101/renew", "", 400, "INVALID_BODY", "Thiếu body JSON."},
        {"POST", "/v1/keys/103/renew", R"({"duration":3,"dryRun":true})", 200, "", "",
         body_is(R"({"keyType":"VIP_1H","quantity":1,"duration":3,"durationUnit":"hour","unitPrice":1900.4,"estimatedTotal":5702,"balance":186300.0,"enoughBalance":true})")},
        {"POST", "/v1/keys/101/renew", R"({"duration":3})", 403, "PURCHASE_DISABLED", ""},
    });
    // Purchases are disabled, so no refused or gated request reached buy_keys or renew_key.
    EXPECT_EQ(s.backend->count_calls("buy_keys"), 0u);
    EXPECT_EQ(s.backend->count_calls("renew_key"), 0u);

    // A price no balance can pay: the estimate saturates instead of wrapping to a small number.
    s.backend->set_pricing({{1, "VIP", 1, 1e300}, {2, "NORMAL", 1, std::numeric_limits<double>::infinity()}});
    // 1e300 × 365 per key is far past 64 bits, so the per-key price and the total both stay at the
    // 64-bit maximum and enoughBalance is false. An infinite price is refused as
    // PRICING_UNAVAILABLE even though price_per_key alone saturates it, and a key type with no
    // entry is refused the same way.
    run_table(s, {
        {"POST", "/v1/keys/buy", R"({"keyType":"VIP","quantity":100,"duration":365,"dryRun":true})", 200, "", "", [](const HttpReply& r, auto&) {
             EXPECT_NE(r.body.find(R"("estimatedTotal":18446744073709551615,)"), std::string::npos) << r.body;
             EXPECT_EQ(r.json()["enoughBalance"], false);
         }},
        {"POST", "/v1/keys/buy", R"({"keyType":"NORMAL","dryRun":true})", 502, "PRICING_UNAVAILABLE", "Chưa có bảng giá cho loại key này."},
        {"POST", "/v1/keys/buy", R"({"keyType":"VIP_1H","dryRun":true})", 502, "PRICING_UNAVAILABLE", ""},
    });
    // With the account lookup failing, the quote still answers 200 and leaves balance and
    // enoughBalance null.
    s.backend->fail("account", LocalApiError::make(502, "QUILLMARK_UNREACHABLE", "x"));
    run_table(s, {{"POST", "/v1/keys/buy", R"({"keyType":"VIP","dryRun":true})", 200, "", "", [](const HttpReply& r, auto&) {
                      EXPECT_EQ(r.json()["balance"], nullptr);
                      EXPECT_EQ(r.json()["enoughBalance"], nullptr);
                  }}});
    // Cleared so the purchases below see a working account.
    s.backend->clear_failures();

    // Once purchases are allowed, a lowercase key type still buys as VIP, and the reply lists the
    // new ids and keys, then the balance; renewing key 103 by 5 answers in hours with the new
    // expiry.
    s.backend->set_purchases_allowed(true);
    run_table(s, {
        {"POST", "/v1/keys/buy", R"({"keyType":"vip","quantity":2,"duration":30})", 200, "", "", [](const HttpReply& r, auto& b) {
             EXPECT_TRUE(r.body.starts_with(R"({"count":2,"keyIds":[201,202],"keys":[{"id":201,"keyType":"VIP",)")) << r.body;
             EXPECT_NE(r.body.find(R"(,"balance":186300.0})"), std::string::npos);
             has_call("buy_keys VIP 2 30")(r, b);
         }},
        {"POST", "/v1/keys/103/renew", R"({"duration":5})", 200, "", "",
         body_is(R"({"id":103,"duration":5,"durationUnit":"hour","expiredAt":"2100-01-30T00:00:00Z","balance":186300.0})")},
    });
    // A backend error such as 402 passes through as the reply's status, code and message.
    s.backend->fail("buy_keys", LocalApiError::make(402, "INSUFFICIENT_BALANCE", "Số dư không đủ."));
    run_table(s, {{"POST", "/v1/keys/buy", R"({"keyType":"VIP"})", 402, "INSUFFICIENT_BALANCE", "Số dư không đủ."}});
    expect_no_secrets(s);
}

TEST(Routes, TopupDepositsProvincesGifts) {
    LiveServer s;
    // Bank info is name, short name, account number, holder and a maintenance flag, the same order
    // in which the topup reply writes them.
    s.backend->set_bank_info({"Ngân hàng Quân đội", "MB", "0000000000", "CONG TY VI DU", false});
    s.backend->set_payment_code("K7Q2ZX");
    s.backend->set_deposit_meta(Json::parse(R"({"total":2,"page":1,"limit":20,"totalPages":1})"));
    // The transfer text is fixed words followed by the payment code, and without an amount there
    // is no QR address. With an amount, the address puts the lower-cased short name and the
    // account in its path and form-encodes the text and holder, with spaces as plus signs. amount
    // must be 5000 to 1000000000 inclusive, and both sides share one message. A sign, an exponent,
    // an empty value, a repeated name or an unknown name is a query error. Deposit paging lifts 0
    // to 1, caps limit at 100 and defaults to page 1 of 20, and a negative page is refused.
    run_table(s, {
        {"GET", "/v1/topup", "", 200, "", "", [](const HttpReply& r, auto&) {
             EXPECT_EQ(r.json()["amount"], nullptr);
             EXPECT_EQ(r.json()["qrUrl"], nullptr);
             EXPECT_EQ(r.json()["transferContent"], "Mua Goi DV QUILLMARK K7Q2ZX");
         }},
        {"GET", "/v1/topup?amount=50000", "", 200, "", "", [](const HttpReply& r, auto&) {
             EXPECT_EQ(r.json()["qrUrl"], "https://img.vietqr.io/image/mb-0000000000-compact2.png?amount=50000"
                                          "&addInfo=Mua+Goi+DV+QUILLMARK+K7Q2ZX&accountName=CONG+TY+VI+DU");
             EXPECT_TRUE(r.body.starts_with(R"({"bankName":"Ngân hàng Quân đội","bankShortName":"MB","accountNumber":"0000000000",)"
                                            R"("accountHolder":"CONG TY VI DU","isMaintenance":false,"transferContent":)")) << r.body;
             EXPECT_TRUE(r.body.ends_with(R"(,"balance":186300.0})")) << r.body;
         }},
        {"GET", "/v1/topup?amount=4999", "", 400, "INVALID_AMOUNT", "amount tối thiểu 5000đ."},
        {"GET", "/v1/topup?amount=1000000001", "", 400, "INVALID_AMOUNT", "amount tối thiểu 5000đ."},
        {"GET", "/v1/topup?amount=5000", "", 200, "", ""},
        {"GET", "/v1/topup?amount=1000000000", "", 200, "", ""},
        {"GET", "/v1/topup?amount=-5", "", 400, "INVALID_QUERY", ""},
        {"GET", "/v1/topup?amount=5e3", "", 400, "INVALID_QUERY", ""},
        {"GET", "/v1/topup?amount=", "", 400, "INVALID_QUERY", ""},
        {"GET", "/v1/topup?amount=1&amount=2", "", 400, "INVALID_QUERY", ""},
        {"GET", "/v1/topup?foo=1", "", 400, "INVALID_QUERY", ""},
        {"GET", "/v1/deposits?page=0&limit=0", "", 200, "", "", [](const HttpReply& r, auto& b) {
             has_call("deposits 1 1")(r, b);
             // The backend's meta is passed on with its members sorted, so total, page, limit,
             // totalPages comes out as limit, page, total, totalPages.
             EXPECT_NE(r.body.find(R"("meta":{"limit":20,"page":1,"total":2,"totalPages":1}})"), std::string::npos) << r.body;
             EXPECT_TRUE(r.body.starts_with(R"({"data":[{"id":11,"amount":200000.0,"bonusAmount":20000.0,)")) << r.body;
         }},
        {"GET", "/v1/deposits?limit=500", "", 200, "", "", has_call("deposits 1 100")},
        {"GET", "/v1/deposits", "", 200, "", "", has_call("deposits 1 20")},
        {"GET", "/v1/deposits?page=-1", "", 400, "INVALID_QUERY", ""},
        {"GET", "/v1/provinces", "", 200, "", "", [](const HttpReply& r, auto&) {
             EXPECT_TRUE(r.body.starts_with(R"([{"id":1,"name":"Hà Nội"},)")) << r.body;
         }},
        {"POST", "/v1/gift-code/redeem", R"({"code":"  ABC12 "})", 200, "", "", has_call("redeem_gift ABC12")},
        {"POST", "/v1/gift-code/redeem", R"({"code":")" + std::string(65, 'A') + R"("})", 400, "INVALID_CODE", "Gift code không hợp lệ."},
        {"POST", "/v1/gift-code/redeem", R"({"code":")" + repeat("ắ", 22) + R"("})", 400, "INVALID_CODE", ""},
        {"POST", "/v1/gift-code/redeem", R"({"code":"   "})", 400, "INVALID_CODE", ""},
        {"POST", "/v1/gift-code/redeem", R"({"code":5})", 400, "INVALID_BODY", ""},
    });
    // Gift codes are trimmed before redeem_gift. 65 ASCII letters, 22 multi-byte letters, a blank
    // code and a number are all refused. An object reply gets the account balance written over its
    // own, with members sorted, and any other reply is wrapped as result.
    s.backend->set_gift_reply(Json::parse(R"({"message":"OK","balance":1})"));
    run_table(s, {{"POST", "/v1/gift-code/redeem", R"({"code":"X"})", 200, "", "", body_is(R"({"balance":186300.0,"message":"OK"})")}});
    s.backend->set_gift_reply(Json("done"));
    run_table(s, {{"POST", "/v1/gift-code/redeem", R"({"code":"X"})", 200, "", "", body_is(R"({"balance":186300.0,"result":"done"})")}});
    // Without a payment code there is no transfer text, and therefore no QR address even with an
    // amount.
    s.backend->set_payment_code(std::nullopt);
    run_table(s, {{"GET", "/v1/topup?amount=50000", "", 200, "", "", [](const HttpReply& r, auto&) {
                      EXPECT_EQ(r.json()["transferContent"], nullptr);
                      EXPECT_EQ(r.json()["qrUrl"], nullptr);
                  }}});
    s.backend->set_payment_code("K7");
    // With the bank in maintenance, the QR address is null.
    s.backend->set_bank_info({"B", "MB", "0000000000", "X", true});
    run_table(s, {{"GET", "/v1/topup?amount=50000", "", 200, "", "", json_is("/qrUrl", nullptr)}});
    s.backend->set_logged_in(false);
    // Logged out, deposits answers 403 while provinces still answers 200.
    run_table(s, {{"GET", "/v1/deposits", "", 403, "NOT_LOGGED_IN", ""}, {"GET", "/v1/provinces", "", 200, "", ""}});
    expect_no_secrets(s);
}

TEST(Quote, PerKeyRoundsUpAndSaturates) {
    const struct {
        double unit;
        std::uint32_t duration;
        std::uint64_t per_key;
    } cases[] = {
        {5300, 7, 37100}, {1900.4, 3, 5702}, {5701.0000000001, 1, 5701}, {0, 5, 0}, {-3, 2, 0},
        {std::nan(""), 1, 0}, {1e300, 1, UINT64_MAX}, {std::numeric_limits<double>::infinity(), 1, UINT64_MAX},
        {18446744073709551615.0, 1, UINT64_MAX}, {1e18, 10, 10'000'000'000'000'000'000u},
    };
    // Each price rounds the product up to a whole number, so 1900.4 × 3 = 5701.2 gives 5702, yet
    // 5701.0000000001 stays 5701. Zero, negative and NaN prices give 0. Any product at or past
    // 2^64 gives the maximum, including infinity and 18446744073709551615.0, which as a double is
    // 2^64 itself, while 1e18 × 10 = 1e19 still fits.
    for (const auto& c : cases)
        EXPECT_EQ(price_per_key(c.unit, c.duration), c.per_key) << c.unit << " x " << c.duration;
    // A per-key price of 1e19 fits in 64 bits but 100 of them do not, so the total saturates
    // rather than wrapping, and a balance of 5 is not enough.
    auto q = make_quote({{1, "VIP", 1, 1e19}}, KeyType::VIP, 100, 1, 5.0);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->estimated_total, UINT64_MAX);
    EXPECT_EQ(q->enough_balance, false);
}

TEST(Topup, FormUrlencodeAndQrAddress) {
    // Form encoding turns spaces into plus signs, keeps letters, digits and * - . _, and
    // percent-encodes everything else in upper-case hex, including ~, /, & and =, and each byte of
    // a multi-byte character.
    EXPECT_EQ(form_urlencode("Mua Goi DV QUILLMARK K7Q2ZX"), "Mua+Goi+DV+QUILLMARK+K7Q2ZX");
    EXPECT_EQ(form_urlencode("a*-._~/&=ắ"), "a*-._%7E%2F%26%3D%E1%BA%AF");
    // There is no QR address without both a bank short name and an account number.
    EXPECT_FALSE(build_qr_url({"B", "", "1", "X", false}, 5000, "t"));
    EXPECT_FALSE(build_qr_url({"B", "MB", "", "X", false}, 5000, "t"));
    // Anything outside the unreserved characters is percent-encoded inside the path segment.
    const struct {
        const char* bank;
        const char* account;
        const char* path;
    } cases[] = {
        {"MB", "0123", "/image/mb-0123-compact2.png"},
        {"MB/../x", "1", "/image/mb%2F..%2Fx-1-compact2.png"},
        {"MB", "12?3", "/image/mb-12%3F3-compact2.png"},
        {"MB", "0123 456", "/image/mb-0123%20456-compact2.png"},
        {"VCB", "12#3%", "/image/vcb-12%233%25-compact2.png"},
        {"ACB", "1.2_3~4-5", "/image/acb-1.2_3~4-5-compact2.png"},
        {"MB", "S\xE1\xBB\x91" "1", "/image/mb-S%E1%BB%911-compact2.png"},
    };
    // The short name is lower-cased; letters, digits and - . _ ~ stay as they are, and every other
    // byte is encoded, so slashes, ?, # and % cannot change the path or add a query.
    for (const auto& c : cases) {
        const auto url = build_qr_url({"B", c.bank, c.account, "X", false}, 5000, "t");
        ASSERT_TRUE(url) << c.bank << " " << c.account;
        EXPECT_EQ(*url, std::string(kQrImageOrigin) + c.path + "?amount=5000&addInfo=t&accountName=X");
    }
}

} // namespace
} // namespace qm::localapi
