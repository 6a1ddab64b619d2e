// Control calls racing the connections that read the same state: upstream changes, direct-list
// replacements and statistics from several threads while clients open tunnels and plain
// requests. Also built with ThreadSanitizer (test_forwarder_tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <poll.h>
#include <thread>
#include <vector>

#include "forwarder/forwarder.hpp"
#include "forwarder/http_front.hpp"
#include "peers/connect_proxy.hpp"
#include "support.hpp"

namespace qm {
namespace {

using test::RawClient;
using testing::ConnectProxy;

// True when a reply is already waiting for the client.
bool answered(const RawClient& client) {
    pollfd p{client.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(ForwarderConcurrency, ControlCallsRaceRoutingAndStatistics) {
    // A shared context on two threads runs the accept loop; two single-threaded contexts take the
    // connections, so control calls, lookups and signals cross all of them.
    test::Runtime runtime(2, 2);
    auto forwarder = runtime.start();
    ConnectProxy first({.threads = 2}), second({.threads = 2});
    test::TargetListener target;
    const HostPort upstreams[] = {{"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}};

    std::atomic<bool> done{false};
    std::thread target_server([&] {
        // Answers each tunnel with a greeting and keeps the socket until the client goes.
        std::vector<RawClient> open;
        while (!done) {
            auto accepted = target.accept();
            if (!accepted) continue;
            accepted->send("hello");
            open.push_back(std::move(*accepted));
        }
    });

    std::vector<std::thread> controllers;
    controllers.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            forwarder.set_upstream(i % 5 == 4 ? std::nullopt : std::optional(upstreams[i % 2]));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    controllers.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            forwarder.set_bypass(i % 2 ? std::vector<std::string>{"127.0.0.9"}
                                       : std::vector<std::string>{});
            (void)forwarder.bypass();
            (void)forwarder.upstream();
        }
    });
    controllers.emplace_back([&] {
        std::uint64_t last_total = 0;
        while (!done) {
            auto stats = forwarder.stats();
            EXPECT_LE(stats.active_connections, 1024u);
            EXPECT_GE(stats.total_connections, last_total);
            last_total = stats.total_connections;
        }
    });

    const std::string established(http_reply::kConnectEstablished);
    std::atomic<int> tunnels{0}, refused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                RawClient client(forwarder.port());
                client.send("CONNECT " + target.authority() + " HTTP/1.1\r\n\r\n");
                auto reply = client.read_exactly(established.size());
                if (reply == established) {
                    ++tunnels;
                    // The upstream may change at any moment: either the greeting or a cut.
                    auto greeting = client.read_exactly(5);
                    EXPECT_TRUE(greeting == "hello" || greeting.empty()) << greeting;
                } else {
                    ++refused;
                    EXPECT_TRUE(reply.starts_with("HTTP/1.1 50")) << reply;
                }
            }
        });
    }
    for (auto& t : clients)
        t.join();
    done = true;
    for (auto& t : controllers)
        t.join();
    { RawClient wake(target.port(), target.address()); }
    target_server.join();

    EXPECT_EQ(tunnels + refused, 160);
    EXPECT_GT(tunnels, 0);
    EXPECT_TRUE(test::eventually([&] { return forwarder.stats().active_connections == 0; }));
    EXPECT_EQ(forwarder.stats().total_connections, 160u);
}

// One accept loop hands each connection to the connection context running the fewest, the next in
// turn among equals. Each context's thread is held by the test, so which context took a client
// shows in when that client is answered.
TEST(ForwarderConcurrency, ConnectionsSpreadOverTheContextsAndPassAHeldOne) {
    constexpr std::size_t kContexts = 4;
    test::Runtime runtime(2, kContexts);
    auto forwarder = runtime.start();
    const std::string request = "NOT A REQUEST\r\n\r\n"; // answered by the forwarder itself
    auto served = [](RawClient& client) {
        return client.read_to_end().starts_with("HTTP/1.1 400 ");
    };

    // Every context held: one client each, in turn.
    std::vector<std::unique_ptr<test::ContextHold>> holds;
    for (std::size_t i = 0; i < kContexts; ++i)
        holds.push_back(runtime.hold(i));
    std::vector<RawClient> clients;
    for (std::size_t i = 0; i < kContexts; ++i) {
        clients.emplace_back(forwarder.port());
        clients.back().send(request);
    }
    for (std::size_t i = 0; i < kContexts; ++i) {
        holds[i]->release();
        EXPECT_TRUE(served(clients[i])) << "client " << i << " not on context " << i;
        for (std::size_t later = i + 1; later < kContexts; ++later)
            EXPECT_FALSE(answered(clients[later])) << "client " << later << " on context " << i;
    }
    ASSERT_TRUE(test::eventually([&] { return forwarder.stats().active_connections == 0; }));

    // A context kept busy with a connection on it takes no more while the others are free.
    auto busy = runtime.hold(0);
    RawClient waiting(forwarder.port()); // the next in turn is context 0 again
    waiting.send(request);
    for (int i = 0; i < 12; ++i) {
        RawClient client(forwarder.port());
        client.send(request);
        ASSERT_TRUE(served(client)) << i;
    }
    EXPECT_FALSE(answered(waiting));
    busy->release();
    EXPECT_TRUE(served(waiting));
    EXPECT_TRUE(test::eventually([&] { return forwarder.stats().active_connections == 0; }));
    EXPECT_EQ(forwarder.stats().total_connections, kContexts + 13);
}

} // namespace
} // namespace qm
