#include <gtest/gtest.h>

#include "peers/child_process.hpp"
#include "peers/origin_server.hpp"
#include "peers/proxies.hpp"

namespace qm::testing {
namespace {

TEST(Peers, CurlReachesTheOriginDirectlyAndThroughBothProxies) {
    OriginServer origin;
    Tinyproxy http_proxy;
    Microsocks socks;
    const struct {
        std::vector<std::string> via;
    } routes[] = {
        {{}},
        {{"--proxy", http_proxy.url()}},
        {{"--proxy", http_proxy.url(), "--proxytunnel"}},
        {{"--socks5-hostname", "127.0.0.1:" + std::to_string(socks.port())}},
    };
    for (const auto& r : routes) {
        std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "", "--max-time", "10"};
        argv.insert(argv.end(), r.via.begin(), r.via.end());
        argv.push_back(origin.url("/ip"));
        const auto result = run_command(argv);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.output, "127.0.0.1");
    }
    EXPECT_EQ(origin.requests().size(), 4u);
}

TEST(Peers, TinyproxyAnswers407WhenItWantsCredentials) {
    OriginServer origin;
    Tinyproxy proxy({.config = {"BasicAuth alice s3cret"}});
    const auto result = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--proxy", proxy.url(), origin.url()});
    EXPECT_EQ(result.output, "407");
}

} // namespace
} // namespace qm::testing
