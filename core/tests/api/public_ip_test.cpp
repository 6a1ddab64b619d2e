/*
 * Tests the client's public-IP check against a local echo server, a scripted fake service, and
 * local HTTP and SOCKS proxy peers. Each test sets the echo sources and runs check_public_ip. It
 * then checks the answer or error and which peers were asked. Without a proxy, the service's own
 * check endpoint is tried before the sources. With a proxy, only the sources are asked, and they
 * go through that proxy.
 */
#include <gtest/gtest.h>

#include "peers/net.hpp"
#include "peers/origin_server.hpp"
#include "peers/proxies.hpp"
#include "support.hpp"

namespace qm {
namespace {
using qm::testing::OriginResponse;
using testing::FakeReply;
using testing::FakeService;

// Stands for the public echo services: each path answers in its own way.
qm::testing::OriginServer echo_server() {
    // Served on the second loopback host, so the proxy test can find this server's host in the
    // proxy log. Matching is by substring of the target, not by prefix. Each useful reply needs
    // ?format=json after the path, yet the tests pass bare paths such as /v4, so a usable answer
    // shows that the client added that query to the source.
    return qm::testing::OriginServer("127.0.0.2", [](const qm::testing::OriginRequest& r) {
        auto starts = [&](const char* p) { return r.target.find(p) != std::string::npos; };
        if (starts("/v4?format=json"))
            return OriginResponse{200, "application/json", R"({"ip":"198.51.100.4"})", {}};
        if (starts("/v64?format=json"))
            return OriginResponse{200, "application/json", R"({"ip":"2001:db8::64"})", {}};
        if (starts("/err500"))
            return OriginResponse{500, "application/json", R"({"ip":"192.0.2.50"})", {}};
        if (starts("/number")) return OriginResponse{200, "application/json", R"({"ip":5})", {}};
        // Any other target, /html included, gets a 503 HTML page that holds no address.
        return OriginResponse{503, "text/html", "<html>busy</html>", {}};
    });
}

class PublicIp : public ::testing::Test {
protected:
    FakeService fake;
    qm::testing::OriginServer echo = echo_server();
    std::shared_ptr<ApiClient> client = test::client_for(fake);
    qm::testing::RefusingPort refusing;
    // Built from refusing, so it must stay declared after refusing; it is a URL to a port that
    // refuses connections.
    std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";

    // Replaces the echo sources on each call, so one test can run several checks on the same
    // client.
    Result<std::string, ApiError> check(std::vector<std::string> sources,
                                        std::optional<std::string> proxy = {}) {
        client->set_ip_echo_sources(std::move(sources));
        return test::run(client->check_public_ip("9.9.9", std::move(proxy)));
    }
};

TEST_F(PublicIp, DirectAsksTheServiceFirst) {
    auto ip = check({echo.url("/v4"), echo.url("/v64")});
    ASSERT_TRUE(ip) << ip.error().message;
    // The address is the fake service's default answer. The echo server saw no request, so a
    // usable service reply ends the search.
    EXPECT_EQ(*ip, "203.0.113.7");
    EXPECT_TRUE(echo.requests().empty());
    auto r = fake.requests_to("/dev/check-ip").at(0);
    EXPECT_EQ(r.header("user-agent"), "QuillmarkDesktop/9.9.9 (Linux)");
    // The client from client_for holds no credentials, so no authorization header goes out.
    EXPECT_FALSE(r.has_header("authorization"));
}

TEST_F(PublicIp, UnusableAnswersAreSkipped) {
    // A numeric ip field is unusable, so the check falls through to the sources.
    fake.script("GET", "/dev/check-ip", FakeReply::json(200, Json{{"ip", 5}}));
    auto ip = check({echo.url("/html"), echo.url("/err500")});
    ASSERT_TRUE(ip) << ip.error().message;
    EXPECT_EQ(*ip, "192.0.2.50"); // a 500 with a usable body still answers

    // Every answer here is unusable and none failed in transport, so the result is the generic
    // check message with kind Network.
    auto none = check({echo.url("/number"), echo.url("/html")});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ApiErrorKind::Network);
    EXPECT_EQ(none.error().message, "Không kiểm tra được IP.");
}

TEST_F(PublicIp, LastTransportErrorWins) {
    fake.script("GET", "/dev/check-ip", FakeReply::close_without_answer());
    // The service drops the connection and the refused port fails to connect, while /html answers
    // unusably. The transport failure decides the message.
    auto ip = check({echo.url("/html"), refused});
    ASSERT_FALSE(ip);
    EXPECT_EQ(ip.error().message, "Không kết nối được tới Quillmark. Kiểm tra mạng và thử lại.");
}

TEST_F(PublicIp, ThroughTinyproxyGivenWithoutScheme) {
    qm::testing::Tinyproxy proxy;
    auto ip =
        check({echo.url("/v4"), echo.url("/v64")}, "127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(ip) << ip.error().message;
    EXPECT_EQ(*ip, "198.51.100.4");
    // The service was never asked. The echo host in the proxy log shows that the sources went
    // through the proxy.
    EXPECT_EQ(fake.count("/dev/check-ip"), 0u);
    EXPECT_NE(proxy.log().find("127.0.0.2"), std::string::npos) << proxy.log();
}

TEST_F(PublicIp, ThroughProxyNeverAsksTheService) {
    qm::testing::Tinyproxy proxy;
    auto ip = check({echo.url("/html"), echo.url("/number")}, proxy.url());
    ASSERT_FALSE(ip);
    EXPECT_EQ(ip.error().message, "Không kiểm tra được IP.");
    EXPECT_EQ(fake.count("/dev/check-ip"), 0u);
}

TEST_F(PublicIp, ThroughMicrosocks) {
    qm::testing::Microsocks socks;
    auto ip = check({echo.url("/html"), echo.url("/v64")},
                    "socks5://127.0.0.1:" + std::to_string(socks.port()));
    ASSERT_TRUE(ip) << ip.error().message;
    EXPECT_EQ(*ip, "2001:db8::64");

    // The same sources through a SOCKS port where nothing listens fail without a response.
    auto dead =
        check({echo.url("/v4")}, "socks5h://127.0.0.1:" + std::to_string(refusing.port()));
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().message, "Không kết nối được tới Quillmark. Kiểm tra mạng và thử lại.");
}

TEST_F(PublicIp, UnusableProxyText) {
    // An ftp scheme is not a usable proxy: the check fails with Parse before any source is asked.
    auto ip = check({echo.url("/v4")}, "ftp://127.0.0.1:21");
    ASSERT_FALSE(ip);
    EXPECT_EQ(ip.error().kind, ApiErrorKind::Parse);
    EXPECT_TRUE(echo.requests().empty());
}

} // namespace
} // namespace qm
