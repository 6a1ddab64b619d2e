/*
 * Tests the HTTP transport against a local fake service: the headers it sends, how failures map to
 * error kinds, refusal of bad input before anything is sent, proxy and redirect handling, progress
 * reports, cancellation and shutdown, plus proxy URL normalization and log redaction. Each test
 * builds a FakeService, scripts replies by method and path, makes a fresh transport and drives
 * perform through test::run, which blocks until the coroutine ends on its own strand of the shared
 * pool. Assertions then check both the returned Outcome and what the fake recorded.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <thread>

#include "http/http_transport.hpp"
#include "peers/net.hpp"
#include "support.hpp"

namespace qm {
namespace {
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeService;

// Each test gets a fresh transport; value() assumes creation succeeded.
std::shared_ptr<http::HttpTransport> transport() {
    return http::HttpTransport::create().value();
}

// Blocks the test thread until the exchange completes, so the result can be asserted on directly.
http::Outcome perform(http::HttpTransport& t, http::Request r) {
    return test::run(t.perform(std::move(r)));
}

// The fake records every request, so headers are checked from the server side. Only user_agent is
// set, and accept, expect and content-type must all be absent even though a body is posted.
TEST(HttpTransport, SendsOnlyTheHeadersAskedFor) {
    FakeService fake;
    auto t = transport();
    http::Request r;
    r.method = "POST";
    r.url = fake.base_url() + "/auth/forgot-password";
    r.body = R"({"email":"x"})";
    r.user_agent = "UA/1";
    auto out = perform(*t, r);
    ASSERT_TRUE(out) << out.error().detail;
    EXPECT_EQ(out->status, 200);
    // at(0) throws if the fake recorded nothing, so the test fails instead of reading out of
    // range.
    auto rec = fake.requests_to("/auth/forgot-password").at(0);
    EXPECT_FALSE(rec.has_header("accept"));
    EXPECT_FALSE(rec.has_header("expect"));
    EXPECT_FALSE(rec.has_header("content-type")); // curl's form type is not sent on our behalf
    EXPECT_EQ(rec.header("user-agent"), "UA/1");
    EXPECT_EQ(rec.body, R"({"email":"x"})");
}

// Two failure layers are checked. In the first, perform returns an error and there is no response
// at all. In the second, the headers arrived and perform succeeds, but reading the body failed and
// the error is recorded in the response's body_error.
TEST(HttpTransport, FailuresAreClassified) {
    FakeService fake;
    fake.script("GET", "/slow", FakeReply::json(200, Json::object()).after(3s));
    fake.script("GET", "/hangup", FakeReply::close_without_answer());
    // The 4000 x's make a body of over 4000 bytes. That exceeds the 1000-byte cap in the "body
    // over the cap" case but stays under the default cap of 1 << 20 (1,048,576 bytes).
    auto cut = FakeReply::json(200, Json{{"long", std::string(4000, 'x')}});
    cut.mode = FakeReply::Mode::CutBody;
    fake.script("GET", "/cut", cut);
    fake.script("GET", "/big", FakeReply::json(200, Json{{"long", std::string(4000, 'x')}}));
    auto t = transport();

    struct Case {
        const char* name;
        std::string url;
        std::chrono::milliseconds timeout;
        std::size_t cap;
        std::optional<http::TransportError::Kind> failure;    // no response at all
        std::optional<http::TransportError::Kind> body_error; // a response whose body failed
    };
    // Connecting to this port fails, so the request gets Connect. A peer that accepts and then
    // hangs up without answering must be classified the same way.
    const qm::testing::RefusingPort refusing;
    const std::string closed = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
    const Case cases[] = {
        {"time limit",
         fake.base_url() + "/slow",
         300ms,
         1 << 20,
         http::TransportError::Kind::Timeout,
         {}},
        {"refused", closed, 5s, 1 << 20, http::TransportError::Kind::Connect, {}},
        {"closed without answer",
         fake.base_url() + "/hangup",
         5s,
         1 << 20,
         http::TransportError::Kind::Connect,
         {}},
        {"body cut after headers",
         fake.base_url() + "/cut",
         5s,
         1 << 20,
         {},
         http::TransportError::Kind::Connect},
        {"body over the cap",
         fake.base_url() + "/big",
         5s,
         1000,
         {},
         http::TransportError::Kind::BodyTooLarge},
        {"unparsable url",
         "http://[::1",
         5s,
         1 << 20,
         http::TransportError::Kind::InvalidRequest,
         {}},
        {"other scheme",
         "file:///etc/passwd",
         5s,
         1 << 20,
         http::TransportError::Kind::InvalidRequest,
         {}},
    };
    // Each case sets only the url, timeout and cap. For example, "time limit" allows 300ms for a
    // reply the fake holds for 3s, so Timeout is expected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request r;
        r.url = c.url;
        r.total_timeout = c.timeout;
        r.max_body_bytes = c.cap;
        auto out = perform(*t, r);
        if (c.failure) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().kind, *c.failure) << out.error().detail;
        } else {
            // When no failure is expected, a response is required and its body_error must match.
            // No case leaves both fields empty.
            ASSERT_TRUE(out) << out.error().detail;
            ASSERT_TRUE(out->body_error);
            EXPECT_EQ(out->body_error->kind, *c.body_error);
        }
    }
}

// Three bad values are tried: CRLF followed by an injected header line, a lone LF, and an embedded
// NUL. The length-3 constructor keeps the '\0' that a plain literal would cut off. Each must be
// refused as InvalidText, and the fake must record no request at all.
TEST(HttpTransport, RefusesLineBreaksInHeadersWithoutSending) {
    FakeService fake;
    auto t = transport();
    for (std::string bad :
         {std::string("k\r\nX-Injected: 1"), std::string("k\n"), std::string("k\0z", 3)}) {
        http::Request r;
        r.url = fake.base_url() + "/client/user/current";
        r.headers.emplace_back("user-api-key", bad);
        auto out = perform(*t, r);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, http::TransportError::Kind::InvalidText);
    }
    EXPECT_TRUE(fake.requests().empty());
}

// The proxy variables point at a port that refuses connections, so a transport that honoured them
// would fail with Connect. Success therefore shows they are ignored. A second 302 is scripted for
// a followed request, and a count of one shows none was made.
TEST(HttpTransport, IgnoresProxyEnvironmentAndRedirects) {
    FakeService fake;
    fake.script("GET", "/moved", FakeReply::raw(302, "text/plain", "moved"));
    fake.script("GET", "/moved", FakeReply::raw(302, "text/plain", "moved"));
    auto t = transport();
    const qm::testing::RefusingPort refusing;
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(refusing.port());
    for (const char* var : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
        setenv(var, dead_proxy.c_str(), 1);
    http::Request r;
    r.url = fake.base_url() + "/moved";
    auto out = perform(*t, r);
    // The variables are cleared before any assertion, because a failed ASSERT returns early and
    // would leave them set for later tests in the process.
    for (const char* var : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
        unsetenv(var);
    ASSERT_TRUE(out) << out.error().detail;
    EXPECT_EQ(out->status, 302);
    EXPECT_EQ(fake.count("/moved"), 1u);
}

// A count of zero at the fake shows that https_only is checked before any connection is opened.
TEST(HttpTransport, HttpsOnlyRefusesPlainHttpBeforeSending) {
    FakeService fake;
    auto t = transport();
    http::Request r;
    r.url = fake.base_url() + "/client/pricing";
    r.https_only = true;
    auto out = perform(*t, r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, http::TransportError::Kind::InvalidRequest);
    EXPECT_EQ(fake.count("/client/pricing"), 0u);
}

// Progress is told for the body of a successful answer only, with the announced length.
TEST(HttpTransport, ProgressOfSuccessfulAnswers) {
    FakeService fake;
    const std::string body(5000, 'x');
    fake.script("GET", "/ok", FakeReply::raw(200, "text/plain", body));
    fake.script("GET", "/missing", FakeReply::raw(404, "text/plain", body));
    auto t = transport();
    // The same 5000-byte body is served with 200 and with 404. Progress may only be reported for
    // the 200, and its last report must give both n and total as 5000.
    for (const char* path : {"/ok", "/missing"}) {
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
        http::Request r;
        r.url = fake.base_url() + path;
        r.on_progress = [&](std::uint64_t n, std::optional<std::uint64_t> total) {
            seen.emplace_back(n, total);
        };
        auto out = perform(*t, r);
        ASSERT_TRUE(out) << out.error().detail;
        if (out->status == 200) {
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back().first, body.size());
            EXPECT_EQ(seen.back().second, body.size());
        } else {
            EXPECT_TRUE(seen.empty()) << path;
        }
    }
}

// The fake holds its answer far longer than the test runs: only a real cancellation closes the
// connection, which the fake sees.
TEST(HttpTransport, CancellingTheAwaitingTaskCancelsTheTransfer) {
    using namespace boost::asio::experimental::awaitable_operators;
    FakeService fake;
    fake.script("GET", "/slow", FakeReply::json(200, Json::object()).after(600s));
    auto t = transport();
    http::Request r;
    r.url = fake.base_url() + "/slow";
    // The transfer is raced against a 200ms timer with ||. The timer must win, which cancels
    // perform, so index 1 is expected.
    auto raced =
        test::run([&]() -> boost::asio::awaitable<std::variant<http::Outcome, std::monostate>> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
            auto result = co_await (t->perform(r) || timer.async_wait(boost::asio::use_awaitable));
            if (result.index() == 0) co_return std::get<0>(std::move(result));
            co_return std::monostate{};
        }());
    EXPECT_EQ(raced.index(), 1u);
    // The fake notices the closed connection asynchronously. The test polls up to 500 times at
    // 10ms (about 5s) before requiring exactly one abandoned request.
    for (int i = 0; i < 500 && fake.abandoned("/slow") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fake.abandoned("/slow"), 1u);
    // The transport still works afterwards.
    r.url = fake.base_url() + "/dev/check-ip";
    EXPECT_TRUE(perform(*t, r));
}

// Cancellation and completion arriving together, many times over: every race ends with
// either the whole response or the cancellation, and the transport stays usable.
TEST(HttpTransport, CancellationRacingCompletion) {
    using namespace boost::asio::experimental::awaitable_operators;
    FakeService fake;
    auto t = transport();
    http::Request r;
    r.url = fake.base_url() + "/dev/check-ip";
    // The timer delay cycles through 0, 40, … 760 microseconds ((i % 20) * 40), so the
    // cancellation lands at different points of the exchange. When perform wins, its outcome must
    // be a complete 200 carrying the ip field. A timer win has nothing to check.
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        auto raced =
            test::run([&]() -> boost::asio::awaitable<std::variant<http::Outcome, std::monostate>> {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                                std::chrono::microseconds((i % 20) * 40));
                co_return co_await (t->perform(r) || timer.async_wait(boost::asio::use_awaitable));
            }());
        if (raced.index() == 0) {
            const auto& out = std::get<0>(raced);
            ASSERT_TRUE(out) << out.error().detail;
            EXPECT_EQ(out->status, 200);
            EXPECT_NE(out->body.find("\"ip\""), std::string::npos);
        }
    }
    // After all the races, a plain request must still succeed.
    EXPECT_TRUE(perform(*t, r));
}

// Dropping the transport while exchanges are out ends them as cancelled; none is left hanging.
TEST(HttpTransport, ShutdownEndsTransfersInFlight) {
    FakeService fake;
    fake.script("GET", "/slow", FakeReply::json(200, Json::object()).after(10s));
    auto t = transport();
    http::Request r;
    r.url = fake.base_url() + "/slow";
    // These are spawned straight onto the pool rather than through test::run. That way all three
    // start without waiting, and their futures are kept.
    std::vector<std::future<http::Outcome>> out;
    for (int i = 0; i < 3; ++i)
        out.push_back(
            boost::asio::co_spawn(test::runtime(), t->perform(r), boost::asio::use_future));
    // Waiting until the fake has seen all three ensures each transfer is in flight before the
    // transport is dropped.
    while (fake.count("/slow") < 3)
        std::this_thread::sleep_for(10ms);
    // After the reset, every future must resolve as Cancelled. An exchange left hanging would
    // block f.get() forever.
    t.reset();
    for (auto& f : out) {
        auto o = f.get();
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().kind, http::TransportError::Kind::Cancelled);
    }
}

TEST(HttpTransport, ProxyTexts) {
    struct Case {
        const char* text;
        std::optional<std::string> normalized; // none: refused
    };
    const Case cases[] = {
        {"127.0.0.1:8888", "http://127.0.0.1:8888/"},
        {"localhost:3128", "http://localhost:3128/"}, // a host name is not a scheme
        {"socks5://127.0.0.1", "socks5://127.0.0.1:1080/"},
        {"socks5h://proxy.local:9050", "socks5h://proxy.local:9050/"},
        {"ftp://127.0.0.1:21", std::nullopt},
        {"http://", std::nullopt},
        // Without a port a URL means its scheme's own, not curl's SOCKS-style 1080.
        {"proxy.local", "http://proxy.local:80/"},
        {"http://proxy.local", "http://proxy.local:80/"},
        {"https://proxy.local", "https://proxy.local:443/"},
        {"HTTPS://proxy.local", "https://proxy.local:443/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto n = http::normalize_proxy_url(c.text);
        if (c.normalized) {
            ASSERT_TRUE(n) << n.error();
            EXPECT_EQ(*n, *c.normalized);
        } else {
            EXPECT_FALSE(n);
        }
    }
}

// url_for_log must drop the proxy_key value while keeping the other query parameters readable.
TEST(HttpTransport, LoggedUrlsHideKeys) {
    auto logged = http::url_for_log(
        "http://h/client/proxy/current?proxy_key=PK-NORMAL-7f3a9c21&province_id=3");
    EXPECT_EQ(logged.find("PK-NORMAL-7f3a9c21"), std::string::npos) << logged;
    EXPECT_NE(logged.find("province_id=3"), std::string::npos) << logged;
}

} // namespace
} // namespace qm
