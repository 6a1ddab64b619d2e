// The main road for real: curl as the customer's client, tinyproxy as the key's upstreams.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "peers/child_process.hpp"
#include "peers/origin_server.hpp"
#include "peers/proxies.hpp"
#include "support.hpp"

namespace qm {
namespace {
using testing::OriginResponse;
using testing::OriginServer;
using testing::Tinyproxy;

testing::CommandResult curl_via(std::uint16_t port, const std::string& url) {
    return testing::run_command({"curl", "-sS", "--noproxy", "", "--max-time", "15", "--proxy",
                                 "http://127.0.0.1:" + std::to_string(port), url});
}

class MainRoad : public test::StateFixture {};

TEST_F(MainRoad, ConnectRelayCheckAndChange) {
    // The first IP check waits until the test has seen it under way: a check that came back at
    // once could end before the connect's answer is read.
    std::promise<void> release_echo;
    std::shared_future<void> echo_released = release_echo.get_future().share();
    OriginServer origin("127.0.0.2", [echo_released](const testing::OriginRequest& r) {
        if (r.target.starts_with("/echo")) echo_released.wait_for(std::chrono::seconds(30));
        if (r.target.starts_with("/echo"))
            return OriginResponse{.content_type = "application/json",
                                  .body = R"({"ip":")" + r.peer_ip + R"("})"};
        return OriginResponse{.body = "hello from origin"};
    });
    Tinyproxy first, second;
    clock->set(SystemClock::instance().now());
    fake.with_account([&](testing::FakeAccount& a) {
        a.keys[0].current_proxy = "127.0.0.1:" + std::to_string(first.port());
        a.upstream_pool = {"127.0.0.1:" + std::to_string(second.port())};
    });
    api->set_ip_echo_sources({origin.url("/echo")});
    sign_in();

    auto status = run(state->connect_key(1, std::nullopt, std::nullopt, true));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(status->checking_ip);
    release_echo.set_value();
    const std::uint16_t port = *status->port;
    EXPECT_EQ(curl_via(port, origin.url("/")).output, "hello from origin");
    EXPECT_NE(first.log().find("Request ("), std::string::npos);

    // The exit IP as the echo sees it through the port and the upstream.
    ASSERT_TRUE(test::eventually([&] { return !state->key_status(1).checking_ip; }));
    const auto checked = origin.requests();
    ASSERT_TRUE(std::ranges::any_of(checked,
                                    [](const auto& r) { return r.target == "/echo?format=json"; }));
    EXPECT_EQ(state->key_status(1).public_ip, "127.0.0.1");

    // A tunnel through the first upstream, open while the IP changes.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket tunnel(io);
    tunnel.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string connect =
        "CONNECT 127.0.0.2:" + std::to_string(origin.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(tunnel, boost::asio::buffer(connect));
    boost::asio::streambuf head;
    boost::asio::read_until(tunnel, head, "\r\n\r\n");
    ASSERT_NE(
        std::string(boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data()))
            .find(" 200"),
        std::string::npos);

    events->clear();
    auto changed = run(state->change_ip(1, std::nullopt, IpChangeSource::Manual));
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(changed->upstream, "127.0.0.1:" + std::to_string(second.port()));
    EXPECT_EQ(changed->port, port); // the port stays

    // The old tunnel is cut.
    char byte;
    boost::system::error_code ec;
    tunnel.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the tunnel through the old upstream is still open";

    EXPECT_EQ(curl_via(port, origin.url("/")).output, "hello from origin");
    EXPECT_NE(second.log().find("Request ("), std::string::npos);
    ASSERT_TRUE(test::eventually([&] {
        const auto all = events->events();
        auto it =
            std::ranges::find(all, std::string("keys-changed"), &testing::RecordedEvent::name);
        return it != all.end() && it + 1 != all.end() && (it + 1)->name == "status-changed";
    }));
}

} // namespace
} // namespace qm
