// The forwarder between real programs: curl as the customer's client, tinyproxy as the key's
// upstream proxy, and an origin server on 127.0.0.2.
#include <gtest/gtest.h>

#include "forwarder/forwarder.hpp"
#include "peers/child_process.hpp"
#include "peers/origin_server.hpp"
#include "peers/proxies.hpp"
#include "peers/temp_dir.hpp"
#include "support.hpp"

namespace qm {
namespace {

using testing::OriginServer;
using testing::run_command;
using testing::Tinyproxy;

// Runs curl silently but with errors shown and a 15-second limit, then appends the route flags and
// the URL. The empty --noproxy list overrides any NO_PROXY setting, so loopback targets still go
// through the given proxy.
testing::CommandResult curl(std::vector<std::string> via, const std::string& url) {
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "", "--max-time", "15"};
    argv.insert(argv.end(), via.begin(), via.end());
    argv.push_back(url);
    return run_command(argv);
}

// The HTTP and SOCKS5 front ends are both reached on f.port(). The SOCKS form has no scheme
// because curl takes it after --socks5.
std::string http_proxy(const ForwarderHandle& f) {
    return "http://127.0.0.1:" + std::to_string(f.port());
}
std::string socks(const ForwarderHandle& f) {
    return "127.0.0.1:" + std::to_string(f.port());
}

// Plain proxying, a CONNECT tunnel, SOCKS5 with local lookup and SOCKS5 with lookup by the
// forwarder must each reach the origin through tinyproxy. That makes four origin requests and four
// forwarder connections.
TEST(ForwarderWithPeers, CurlReachesTheOriginThroughTinyproxyByEveryFrontEnd) {
    OriginServer origin;
    Tinyproxy upstream;
    test::Runtime runtime;
    auto forwarder = runtime.start();
    forwarder.set_upstream(HostPort{"127.0.0.1", upstream.port()});

    const std::vector<std::string> routes[] = {
        {"--proxy", http_proxy(forwarder)},
        {"--proxy", http_proxy(forwarder), "--proxytunnel"},
        {"--socks5", socks(forwarder)},
        {"--socks5-hostname", socks(forwarder)},
    };
    for (const auto& via : routes) {
        auto result = curl(via, origin.url("/ip"));
        EXPECT_EQ(result.exit_code, 0) << via[0];
        // The origin saw tinyproxy, which connects from 127.0.0.1.
        EXPECT_EQ(result.output, "127.0.0.1") << via[0];
    }
    EXPECT_EQ(origin.requests().size(), 4u);
    auto stats = forwarder.stats();
    EXPECT_EQ(stats.total_connections, 4u);
    EXPECT_EQ(stats.consecutive_upstream_failures, 0u);
    // Connections may still be closing after curl exits, so the active count is polled instead of
    // read once.
    EXPECT_TRUE(test::eventually([&] { return forwarder.stats().active_connections == 0; }));
}

TEST(ForwarderWithPeers, HostsOnTheDirectListBypassTinyproxy) {
    OriginServer origin;
    OriginServer local_origin("127.0.0.1");
    Tinyproxy upstream;
    test::Runtime runtime;
    auto forwarder = runtime.start();
    forwarder.set_upstream(HostPort{"127.0.0.1", upstream.port()});
    forwarder.set_bypass({"127.0.0.2", "localhost"});

    // With the bypass list set, plain proxying, tunneling and a SOCKS5 name lookup all go directly
    // to their origins, and tinyproxy's log must show no request.
    auto plain = curl({"--proxy", http_proxy(forwarder)}, origin.url("/"));
    EXPECT_EQ(plain.output, "hello from origin");
    auto tunnel = curl({"--proxy", http_proxy(forwarder), "--proxytunnel"}, origin.url("/"));
    EXPECT_EQ(tunnel.output, "hello from origin");
    // A name sent to the SOCKS5 port is looked up by the forwarder itself.
    auto by_name = curl({"--socks5-hostname", socks(forwarder)},
                        "http://localhost:" + std::to_string(local_origin.port()) + "/");
    EXPECT_EQ(by_name.output, "hello from origin");
    EXPECT_EQ(upstream.log().find("Request ("), std::string::npos) << upstream.log();
    ASSERT_EQ(origin.requests().size(), 2u);
    EXPECT_NE(origin.requests()[0].head.find("Connection: close"), std::string::npos);
}

TEST(ForwarderWithPeers, TinyproxyRefusalsBecomeOurRepliesAndFailures) {
    OriginServer origin;
    // Each config makes tinyproxy refuse a CONNECT in its own way: authentication is required, the
    // port is not allowed, or the target cannot be reached. The tunnel must answer curl with 502,
    // and the SOCKS5 side must send a reply that curl reports as exit 97.
    const struct {
        std::vector<std::string> config;
        std::string connect_target; // host:port asked through the tunnel
        std::string last_error;
        int socks_exit; // curl's code for a SOCKS reply it does not like
    } cases[] = {
        {{"BasicAuth alice s3cret"},
         "127.0.0.2:" + std::to_string(origin.port()),
         "upstream CONNECT status 407",
         97},
        {{"ConnectPort 443"},
         "127.0.0.2:" + std::to_string(origin.port()),
         "upstream CONNECT status 403",
         97},
        {{}, "127.0.0.2:1", "upstream CONNECT status 500", 97},
    };
    for (const auto& c : cases) {
        Tinyproxy upstream({.config = c.config});
        test::Runtime runtime;
        auto forwarder = runtime.start();
        forwarder.set_upstream(HostPort{"127.0.0.1", upstream.port()});

        auto tunnel = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_connect}",
                                   "--noproxy", "", "--proxy", http_proxy(forwarder),
                                   "--proxytunnel", "http://" + c.connect_target + "/"});
        EXPECT_EQ(tunnel.output, "502") << c.last_error;
        auto via_socks = curl({"--socks5", socks(forwarder)}, "http://" + c.connect_target + "/");
        EXPECT_EQ(via_socks.exit_code, c.socks_exit) << c.last_error;
        auto stats = forwarder.stats();
        // One failure from the tunnel and one from SOCKS5 give a count of 2, with the upstream
        // status text as the last error.
        EXPECT_EQ(stats.consecutive_upstream_failures, 2u) << c.last_error;
        EXPECT_EQ(stats.last_error, c.last_error);
    }
}

TEST(ForwarderWithPeers, AChangedUpstreamTakesTheNextRequest) {
    OriginServer origin;
    Tinyproxy first, second;
    test::Runtime runtime;
    auto forwarder = runtime.start();
    forwarder.set_upstream(HostPort{"127.0.0.1", first.port()});
    EXPECT_EQ(curl({"--proxy", http_proxy(forwarder)}, origin.url("/")).output,
              "hello from origin");
    // After the change the next request goes through the second tinyproxy, whose log then shows
    // that request.
    forwarder.set_upstream(HostPort{"127.0.0.1", second.port()});
    EXPECT_EQ(curl({"--proxy", http_proxy(forwarder), "--proxytunnel"}, origin.url("/")).output,
              "hello from origin");
    EXPECT_NE(second.log().find("Request ("), std::string::npos);
}

} // namespace
} // namespace qm
