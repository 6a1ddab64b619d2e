// The browser sign-in's pieces: PKCE, the browser address, the callback request, and the whole
// loopback road with the fake service as the browser's other end (curl as the browser).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "fake_service.hpp"
#include "oauth/browser_address.hpp"
#include "oauth/callback_request.hpp"
#include "oauth/google_sign_in.hpp"
#include "oauth/loopback_listener.hpp"
#include "oauth/pkce.hpp"
#include "peers/child_process.hpp"
#include "peers/temp_dir.hpp"

namespace qm::oauth {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using qm::testing::ChildProcess;
using qm::testing::FakeReply;
using qm::testing::FakeService;

TEST(Pkce, ChallengeIsTheRfcExample) {
    // RFC 7636, Appendix B.
    EXPECT_EQ(challenge_for("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const std::string a = make_verifier(), b = make_verifier();
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    EXPECT_EQ(
        a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(challenge_for(a).size(), 43u);
}

TEST(BrowserAddress, TenantIsTheApiBaseHost) {
    const std::pair<const char*, std::string> cases[] = {
        {"https://api.quillmark.vn/api", "api.quillmark.vn"},
        {"http://127.0.0.1:8080/api", "127.0.0.1"},
        {"http://Shop.Example.COM:81/v1", "shop.example.com"},
        {"https://host.test/api/", "host.test"},
        {"http://[::1]:9000/api", "[::1]"},
        {"not a url", std::string(kDefaultTenant)},
        {"", std::string(kDefaultTenant)},
        {"mailto:someone@example.com", std::string(kDefaultTenant)},
    };
    for (const auto& [base, tenant] : cases)
        EXPECT_EQ(tenant_for_api_base(base), tenant) << base;
}

TEST(BrowserAddress, AppendsTheThreeMembersInOrder) {
    EXPECT_EQ(google_browser_address("http://127.0.0.1:5000/auth/google", "my shop", 4242, "a+b"),
              "http://127.0.0.1:5000/auth/google?tenant=my+shop&desktop_port=4242"
              "&desktop_challenge=a%2Bb");
    EXPECT_EQ(google_browser_address("https://x.test/api?v=2/auth/google", "t", 1, "c"),
              "https://x.test/api?v=2/auth/google&tenant=t&desktop_port=1&desktop_challenge=c");
    for (const char* refused : {"/auth/google", "file:///etc/passwd", "javascript:alert(1)",
                                "ftp://x.test/auth/google", "not a url/auth/google"})
        EXPECT_FALSE(google_browser_address(refused, "t", 1, "c")) << refused;
}

TEST(CallbackRequest, ReadsTheLastCodeAndError) {
    struct Case {
        const char* request;
        std::optional<std::string> code; // none: a failure...
        std::string error;               // ...with this error
    };
    const Case cases[] = {
        {"GET /callback?code=abc HTTP/1.1\r\nHost: x\r\n\r\n", "abc", ""},
        {"GET /callback?error=access_denied HTTP/1.1\r\n\r\n", std::nullopt, "access_denied"},
        {"GET /callback HTTP/1.1\r\n\r\n", std::nullopt, "missing_code"},
        {"GET /callback?code=&error=x HTTP/1.1\r\n", std::nullopt, "x"},
        {"GET /callback?code=a&code=b HTTP/1.1\r\n", "b", ""},
        {"GET /callback?code=abc&error=x HTTP/1.1\r\n", "abc", ""},
        {"GET /callback?code=a+b%20c%2 HTTP/1.1\r\n", "a b c%2", ""},
        {"GET /callback?code=%FF HTTP/1.1\r\n", "\xEF\xBF\xBD", ""},
        {"GET /callback?code=\xC3\xA4|^ HTTP/1.1\r\n", "\xC3\xA4|^", ""},
        {"POST /callback?state=1&code=q HTTP/1.0\n", "q", ""},
        {"GET /callback?code=z", "z", ""}, // no line feed: the whole text
        {"GET :80/callback?code=p HTTP/1.1\r\n", "p", ""},
        {"GET /callback?code=1\rx\t HTTP/1.1", "1x", ""}, // as a browser's URL parser reads it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto outcome = read_callback_request(c.request);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, c.code);
        if (!c.code) {
            EXPECT_EQ(outcome->error, c.error);
        }
    }
    for (const char* other :
         {"GET /favicon.ico HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n", "GET /callback/ HTTP/1.1\r\n",
          "GET /Callback?code=1 HTTP/1.1\r\n", "GET  /callback?code=1 HTTP/1.1\r\n", "GET\r\n", "",
          "GET http://a b", "GET \x01 HTTP/1.1"})
        EXPECT_FALSE(read_callback_request(other)) << other;
}

TEST(CallbackRequest, RepliesAreExact) {
    EXPECT_EQ(not_found_reply(),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    for (bool success : {true, false}) {
        const std::string reply = callback_page_reply(success);
        const auto head_end = reply.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        const std::string body = reply.substr(head_end + 4);
        EXPECT_EQ(reply.substr(0, head_end + 4),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
        EXPECT_NE(body.find(success ? "Đăng nhập thành công" : "Đăng nhập chưa thành công"),
                  std::string::npos);
        EXPECT_NE(body.find("lang=\"vi\""), std::string::npos);
    }
}

// --- the whole road --------------------------------------------------------------------------

boost::asio::thread_pool& runtime() {
    static boost::asio::thread_pool pool(3);
    return pool;
}

std::shared_ptr<ApiClient> client_for(const FakeService& fake) {
    return ApiClient::create(fake.base_url(), std::make_shared<MemoryCredentialStore>(), "1.2.3")
        .value();
}

// A browser: remembers each address it was asked to open and, when told to, runs curl on it.
struct Browser {
    bool follow = true;
    std::optional<std::string> refuse;
    std::mutex mutex;
    std::vector<std::string> opened;
    std::promise<std::string> first;
    std::vector<std::unique_ptr<ChildProcess>> curls;
    qm::testing::TempDir folder;

    BrowserOpener opener() {
        return [this](std::string address) -> asio::awaitable<Result<void, std::string>> {
            std::lock_guard lock(mutex);
            if (refuse) co_return unexpected(*refuse);
            opened.push_back(address);
            if (opened.size() == 1) first.set_value(address);
            if (follow) {
                const auto page = folder.path() / ("page" + std::to_string(opened.size()));
                curls.push_back(std::make_unique<ChildProcess>(
                    ChildProcess::Options{.argv = {"curl", "-sL", "-o", page.string(), address}}));
            }
            co_return Result<void, std::string>{};
        };
    }
    std::string page(std::size_t n) {
        curls.at(n - 1)->wait(10s);
        std::ifstream in(folder.path() / ("page" + std::to_string(n)));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

std::uint16_t port_of(const std::string& address) {
    const auto at = address.find("desktop_port=") + 13;
    return static_cast<std::uint16_t>(std::stoi(address.substr(at)));
}

// The sign-in, then what its caller makes of an exchanged code: `signed_in` is told to the
// browser. The outcome is the service's reply.
asio::awaitable<Result<Json, ApiError>> sign_in_then_tell(ApiClient& api, CancelReceiver cancel,
                                                          BrowserOpener opener, SignInLimits limits,
                                                          bool signed_in) {
    auto exchanged = co_await run_loopback_sign_in(api, "quillmark", std::move(cancel),
                                                   std::move(opener), limits);
    if (!exchanged) co_return unexpected(std::move(exchanged.error()));
    co_await exchanged->browser.answer(signed_in);
    co_return std::move(exchanged->reply);
}

std::future<Result<Json, ApiError>> start(ApiClient& api, CancelReceiver cancel, Browser& browser,
                                          SignInLimits limits = {}, bool signed_in = true) {
    return asio::co_spawn(
        runtime(), sign_in_then_tell(api, std::move(cancel), browser.opener(), limits, signed_in),
        asio::use_future);
}

std::pair<CancelSender, CancelReceiver> signal() {
    return make_cancel_signal(runtime().get_executor());
}

// One connection: sends `parts` one after the other and reads to the end.
std::string exchange(std::uint16_t port, const std::vector<std::string>& parts) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    for (const auto& part : parts) {
        asio::write(socket, asio::buffer(part));
        std::this_thread::sleep_for(20ms); // separate segments
    }
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
}

bool port_open(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return !ec;
}

TEST(GoogleSignIn, CurlFollowsTheServiceBackToTheListener) {
    FakeService fake;
    auto api = client_for(fake);
    Browser browser;
    auto [sender, receiver] = signal();
    auto outcome = start(*api, std::move(receiver), browser).get();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->contains("accessToken"));

    const auto pages = fake.requests_to("/auth/google");
    ASSERT_EQ(pages.size(), 1u);
    const auto& query = pages[0].query;
    ASSERT_EQ(query.size(), 3u);
    EXPECT_EQ(query[0], (std::pair<std::string, std::string>{"tenant", "quillmark"}));
    EXPECT_EQ(query[1].first, "desktop_port");
    EXPECT_EQ(query[2].first, "desktop_challenge");
    EXPECT_EQ(query[2].second.size(), 43u);
    const auto exchanges = fake.requests_to("/auth/google/desktop-exchange");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(challenge_for(exchanges[0].json->at("verifier").get<std::string>()), query[2].second);
    EXPECT_FALSE(exchanges[0].has_header("authorization"));

    EXPECT_NE(browser.page(1).find("Đăng nhập thành công"), std::string::npos);
    EXPECT_FALSE(port_open(static_cast<std::uint16_t>(std::stoi(query[1].second))));
}

TEST(GoogleSignIn, RefusedOrFailedInTheBrowser) {
    const std::pair<const char*, std::string_view> cases[] = {
        {"error=access_denied", oauth_messages::kRefused},
        {"error=server_error", oauth_messages::kFailed},
        {"state=1", oauth_messages::kFailed},
        {"code=&error=access_denied", oauth_messages::kRefused},
    };
    for (const auto& [query, message] : cases) {
        SCOPED_TRACE(query);
        FakeService fake;
        fake.with_account([&](auto& a) { a.google_callback_query = query; });
        auto api = client_for(fake);
        Browser browser;
        auto [sender, receiver] = signal();
        auto outcome = start(*api, std::move(receiver), browser).get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, ApiErrorKind::Http);
        EXPECT_EQ(outcome.error().message, message);
        EXPECT_NE(browser.page(1).find("Đăng nhập chưa thành công"), std::string::npos);
        EXPECT_EQ(fake.count("/auth/google/desktop-exchange"), 0u);
    }
}

// The browser's page tells what became of the code: a code the service refuses (bogus, used,
// expired) is a failed sign-in there too, and an exchanged one is what the caller made of it.
TEST(GoogleSignIn, TheBrowserIsToldHowTheSignInEnded) {
    const struct {
        const char* query;
        bool exchanged;
        bool told; // what the caller makes of an exchanged code
    } cases[] = {
        {"code={code}", true, true}, {"code={code}", true, false}, {"code=bogus", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        FakeService fake;
        fake.with_account([&](auto& a) { a.google_callback_query = c.query; });
        auto api = client_for(fake);
        Browser browser;
        auto [sender, receiver] = signal();
        auto outcome = start(*api, std::move(receiver), browser, {}, c.told).get();
        EXPECT_EQ(outcome.has_value(), c.exchanged);
        if (!outcome) {
            EXPECT_EQ(outcome.error().message, "Mã xác thực không hợp lệ");
        }
        EXPECT_EQ(fake.count("/auth/google/desktop-exchange"), 1u);
        const std::string page = browser.page(1);
        EXPECT_NE(
            page.find(c.exchanged && c.told ? "Đăng nhập thành công" : "Đăng nhập chưa thành công"),
            std::string::npos)
            << page;
    }
}

// The listener driven by hand: stray requests first, then the one that decides.
TEST(GoogleSignIn, StrayRequestsNeverEndTheWait) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> strays; // each one connection, in writes
        std::vector<std::string> last;
        std::optional<std::string> code; // the code exchanged, or none: failed with
        std::string_view message;
    };
    const std::string favicon = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::vector<Case> cases = {
        {"favicon then code",
         {{favicon}, {"GET / HTTP/1.1\r\n\r\n"}},
         {"GET /callback?code=abc HTTP/1.1\r\n\r\n"},
         "abc",
         ""},
        {"line in two writes", {}, {"GET /callback?co", "de=split HTTP/1.1\r\n\r\n"}, "split", ""},
        {"silent, then code", {{}}, {"GET /callback?code=late HTTP/1.1\r\n\r\n"}, "late", ""},
        {"no query", {}, {"GET /callback HTTP/1.1\r\n\r\n"}, std::nullopt, oauth_messages::kFailed},
        {"denied",
         {},
         {"GET /callback?error=access_denied HTTP/1.1\r\n\r\n"},
         std::nullopt,
         oauth_messages::kRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService fake;
        fake.script("POST", "/auth/google/desktop-exchange",
                    FakeReply::json(200, {{"accessToken", "a"}, {"refreshToken", "r"}}));
        auto api = client_for(fake);
        Browser browser;
        browser.follow = false;
        auto [sender, receiver] = signal();
        auto done = start(*api, std::move(receiver), browser, {.wait = 60s, .read = 300ms});
        const auto port = port_of(browser.first.get_future().get());
        for (const auto& stray : c.strays) {
            const std::string reply = exchange(port, stray);
            EXPECT_EQ(reply, stray.empty() ? "" : std::string(not_found_reply()));
        }
        const std::string reply = exchange(port, c.last);
        EXPECT_EQ(reply, callback_page_reply(c.code.has_value()));
        auto outcome = done.get();
        if (c.code) {
            ASSERT_TRUE(outcome) << outcome.error().message;
            const auto exchanges = fake.requests_to("/auth/google/desktop-exchange");
            ASSERT_EQ(exchanges.size(), 1u);
            EXPECT_EQ(exchanges[0].json->at("code"), *c.code);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message, c.message);
        }
        EXPECT_FALSE(port_open(port));
    }
}

TEST(GoogleSignIn, CancelledTimedOutOrWithoutBrowser) {
    FakeService fake;
    auto api = client_for(fake);
    {
        SCOPED_TRACE("cancel sent");
        Browser browser;
        browser.follow = false;
        auto [sender, receiver] = signal();
        auto done = start(*api, std::move(receiver), browser);
        const auto port = port_of(browser.first.get_future().get());
        sender.send();
        auto outcome = done.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, ApiErrorKind::Http);
        EXPECT_EQ(outcome.error().message, oauth_messages::kCancelled);
        EXPECT_FALSE(port_open(port));
    }
    {
        SCOPED_TRACE("sender dropped");
        Browser browser;
        browser.follow = false;
        auto signal_pair = signal();
        auto done = start(*api, std::move(signal_pair.second), browser);
        browser.first.get_future().get();
        { auto gone = std::move(signal_pair.first); }
        auto outcome = done.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, oauth_messages::kCancelled);
    }
    {
        SCOPED_TRACE("time limit");
        Browser browser;
        browser.follow = false;
        auto [sender, receiver] = signal();
        auto done = start(*api, std::move(receiver), browser, {.wait = 200ms, .read = 100ms});
        const auto port = port_of(browser.first.get_future().get());
        auto outcome = done.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, ApiErrorKind::Network);
        EXPECT_EQ(outcome.error().message, oauth_messages::kTimedOut);
        EXPECT_FALSE(port_open(port));
    }
    {
        SCOPED_TRACE("opener fails");
        Browser browser;
        browser.refuse = "no handler for http";
        auto [sender, receiver] = signal();
        auto outcome = start(*api, std::move(receiver), browser).get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, ApiErrorKind::Network);
        EXPECT_EQ(outcome.error().message, "Không mở được trình duyệt: no handler for http");
    }
    {
        SCOPED_TRACE("an API base that gives no web address");
        auto nowhere =
            ApiClient::create("file:///srv/api", std::make_shared<MemoryCredentialStore>(), "1")
                .value();
        Browser browser;
        auto [sender, receiver] = signal();
        auto outcome = start(*nowhere, std::move(receiver), browser).get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, ApiErrorKind::Network);
        EXPECT_TRUE(outcome.error().message.starts_with("Không mở được trình duyệt: "));
        EXPECT_TRUE(browser.opened.empty());
    }
    EXPECT_EQ(fake.count("/auth/google/desktop-exchange"), 0u);
}

TEST(GoogleSignIn, ExchangeNeedsTheMatchingVerifier) {
    FakeService fake;
    auto api = client_for(fake);
    Browser browser;
    browser.follow = false;
    auto [sender, receiver] = signal();
    auto done = start(*api, std::move(receiver), browser);
    const std::string address = browser.first.get_future().get();
    // A code made for another challenge, brought to this listener: the service refuses it.
    auto other = qm::testing::run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{redirect_url}",
                                           fake.base_url() + "/auth/google?tenant=t&desktop_port=" +
                                               std::to_string(port_of(address)) +
                                               "&desktop_challenge=" + challenge_for("other")});
    ASSERT_EQ(other.exit_code, 0);
    const std::string reply =
        exchange(port_of(address), {"GET " + other.output.substr(other.output.find("/callback")) +
                                    " HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(reply, callback_page_reply(false));
    auto outcome = done.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().status, 400);
}

} // namespace
} // namespace qm::oauth
