// A running forwarder on a real loopback port, driven byte for byte with raw sockets, with a
// scriptable upstream proxy and target listeners standing for the world outside.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <set>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "forwarder/fd_limit.hpp"
#include "forwarder/forwarder.hpp"
#include "forwarder/http_front.hpp"
#include "forwarder/relay.hpp"
#include "peers/connect_proxy.hpp"
#include "support.hpp"

namespace qm {
namespace {

using test::RawClient;
using test::TargetListener;
using testing::ConnectProxy;
using namespace std::string_literals;

const std::string kEstablished(http_reply::kConnectEstablished);

HostPort upstream_of(const ConnectProxy& proxy) {
    return {"127.0.0.1", proxy.port()};
}

std::string error_reply(unsigned status, std::string_view reason, std::string_view body) {
    return error_response(status, reason, body);
}

std::string socks_reply(std::uint8_t rep) {
    return std::string("\x05", 1) + char(rep) + "\x00\x01\x00\x00\x00\x00\x00\x00"s;
}

// Opens a CONNECT tunnel to `target` through the forwarder and returns the client once the
// success reply was read.
RawClient open_tunnel(std::uint16_t port, const std::string& target) {
    RawClient client(port);
    client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_EQ(client.read_exactly(kEstablished.size()), kEstablished);
    return client;
}

class ForwarderTest : public ::testing::Test {
protected:
    test::Runtime runtime;
    ForwarderHandle forwarder = runtime.start();
    std::uint16_t port = forwarder.port();
};

TEST_F(ForwarderTest, HttpRequestFaultsGetTheirReplies) {
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
         error_reply(400, "Bad Request", http_reply::kNotAProxyRequest)},
        {"GET https://example.org/ HTTP/1.1\r\n\r\n",
         error_reply(400, "Bad Request", http_reply::kNotAProxyRequest)},
        {"GET http://example.org/\r\n\r\n",
         error_reply(400, "Bad Request", http_reply::kBadRequestLine)},
        {"CONNECT [::1 HTTP/1.1\r\n\r\n",
         error_reply(400, "Bad Request", http_reply::kBadConnectTarget)},
        {"CONNECT example.org:99999 HTTP/1.1\r\n\r\n",
         error_reply(400, "Bad Request", http_reply::kBadConnectTarget)},
        // A target carrying a line break must never reach the upstream's request.
        {"CONNECT evil.example:443\nX-Injected: 1 HTTP/1.1\r\n\r\n",
         error_reply(400, "Bad Request", http_reply::kBadConnectTarget)},
        {"CONNECT a\x01.example:443 HTTP/1.1\r\n\r\n",
         error_reply(400, "Bad Request", http_reply::kBadConnectTarget)},
        {"CONNECT example.org:443 HTTP/1.1\r\n\r\n",
         error_reply(503, "Service Unavailable", http_reply::kNoUpstream)},
        {"GET http://example.org/ HTTP/1.1\r\n\r\n",
         error_reply(503, "Service Unavailable", http_reply::kNoUpstream)},
    };
    for (const auto& c : cases) {
        RawClient client(port);
        client.send(c.request);
        EXPECT_EQ(client.read_to_end(), c.reply) << c.request;
    }
    EXPECT_EQ(forwarder.stats().consecutive_upstream_failures, 0u);
}

// While the owner asks for the key's address, a refusal says so instead of sending the person to
// the app; an address given, or none, ends it.
TEST_F(ForwarderTest, AnAwaitedUpstreamIsToldAsAwaited) {
    const struct {
        const char* name;
        std::function<void()> then;
        std::string_view body;
    } cases[] = {
        {"awaited", [&] { forwarder.await_upstream(); }, http_reply::kAwaitingUpstream},
        {"awaited, then none",
         [&] {
             forwarder.await_upstream();
             forwarder.set_upstream(std::nullopt);
         },
         http_reply::kNoUpstream},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.then();
        for (const char* request : {"CONNECT example.org:443 HTTP/1.1\r\n\r\n",
                                    "GET http://example.org/ HTTP/1.1\r\n\r\n"}) {
            RawClient client(port);
            client.send(request);
            EXPECT_EQ(client.read_to_end(), error_reply(503, "Service Unavailable", c.body))
                << request;
        }
    }
}

TEST_F(ForwarderTest, ClientsThatSayNothingUsefulAreClosedWithoutReply) {
    const std::string cases[] = {
        "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s,                // SOCKS4
        "GET http://x/ HTTP/1.1\r\n" + std::string(70000, 'a'), // head too large
    };
    for (const auto& bytes : cases) {
        RawClient client(port);
        client.send(bytes);
        EXPECT_EQ(client.read_to_end(), "");
    }
    RawClient silent(port);
    silent.shutdown_write(); // closed before the first byte
    EXPECT_EQ(silent.read_to_end(), "");
}

TEST_F(ForwarderTest, ConnectChainsThroughTheUpstreamWithEarlyBytesInOrder) {
    ConnectProxy upstream({.after_answer = "early-target-bytes"});
    forwarder.set_upstream(upstream_of(upstream));
    TargetListener target;

    RawClient client(port);
    // The client's first TLS-like bytes arrive in the same packet as its CONNECT head.
    client.send("CONNECT " + target.authority() + " HTTP/1.1\r\nHost: x\r\n\r\nclient-hello");
    auto server = target.accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(client.read_exactly(kEstablished.size() + 18), kEstablished + "early-target-bytes");
    EXPECT_EQ(server->read_exactly(12), "client-hello");
    server->send("server-hello");
    EXPECT_EQ(client.read_exactly(12), "server-hello");

    ASSERT_EQ(upstream.heads().size(), 1u);
    EXPECT_EQ(upstream.heads()[0], "CONNECT " + target.authority() +
                                       " HTTP/1.1\r\nHost: " + target.authority() +
                                       "\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(forwarder.stats().active_connections, 1u);
}

// The relay moves bytes with splice(2) through pipes, or through buffers when no pipe can be
// had; both paths must keep order and half-close.
class RelayTest : public ForwarderTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { set_relay_splice(GetParam()); }
    void TearDown() override { set_relay_splice(true); }
};

TEST_P(RelayTest, HalfCloseTravelsEachWayWhileTheOtherKeepsFlowing) {
    ConnectProxy upstream;
    forwarder.set_upstream(upstream_of(upstream));
    TargetListener target;

    {
        auto client = open_tunnel(port, target.authority());
        auto server = target.accept();
        ASSERT_TRUE(server);
        client.send("last words");
        client.shutdown_write();
        EXPECT_EQ(server->read_to_end(), "last words");
        server->send("reply after client finished");
        server->shutdown_write();
        EXPECT_EQ(client.read_to_end(), "reply after client finished");
    }
    {
        auto client = open_tunnel(port, target.authority());
        auto server = target.accept();
        ASSERT_TRUE(server);
        server->send("bye");
        server->shutdown_write();
        EXPECT_EQ(client.read_to_end(), "bye");
        client.send("still talking");
        client.shutdown_write();
        EXPECT_EQ(server->read_to_end(), "still talking");
    }
    EXPECT_TRUE(test::eventually([&] { return forwarder.stats().active_connections == 0; }));
}

// A reset is an error, not an end of stream: it ends both directions at once, so a target that
// stays silent cannot keep the connection (and its slot) open. The target is reached directly,
// so that nothing but the forwarder sits between the two.
TEST_P(RelayTest, AClientResetEndsTheWholeTunnel) {
    TargetListener target;
    forwarder.set_bypass({"127.0.0.2"});
    auto client = open_tunnel(port, target.authority());
    auto server = target.accept();
    ASSERT_TRUE(server);
    client.send("partial request");
    EXPECT_EQ(server->read_exactly(15), "partial request");
    const linger abort_on_close{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    { RawClient gone = std::move(client); }
    EXPECT_TRUE(test::eventually([&] { return forwarder.stats().active_connections == 0; }));
    EXPECT_TRUE(server->sees_close());
}

// A target that answers and closes while the client is still uploading resets the bytes that
// follow. Writing on after that reset must end the tunnel, not the process (SIGPIPE).
TEST_P(RelayTest, ATargetThatClosesDuringAnUploadEndsOnlyItsTunnel) {
    TargetListener target;
    forwarder.set_bypass({"127.0.0.2"});
    auto client = open_tunnel(port, target.authority());
    auto server = target.accept();
    ASSERT_TRUE(server);
    const std::string chunk(256 * 1024, 'u');
    client.send(chunk);
    EXPECT_EQ(server->read_exactly(chunk.size()).size(), chunk.size());
    server->send("HTTP/1.1 413 Payload Too Large\r\n\r\n");
    { RawClient closed = std::move(*server); }
    EXPECT_EQ(client.read_to_end(), "HTTP/1.1 413 Payload Too Large\r\n\r\n");
    for (int i = 0; i < 16; ++i)
        client.send(chunk);
    EXPECT_TRUE(test::eventually([&] { return forwarder.stats().active_connections == 0; }));
}

TEST_P(RelayTest, ManyBytesCrossTheTunnelUnchanged) {
    ConnectProxy upstream;
    forwarder.set_upstream(upstream_of(upstream));
    TargetListener target;
    auto client = open_tunnel(port, target.authority());
    auto server = target.accept();
    ASSERT_TRUE(server);
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::thread writer([&] {
        client.send(payload);
        client.shutdown_write();
    });
    EXPECT_EQ(server->read_to_end(), payload);
    writer.join();
}

// Messages that end on, just before or just after the relay's internal read sizes must arrive
// whole while the tunnel stays open: no byte may wait for the next message.
TEST_P(RelayTest, MessagesOfEverySizeArriveWholeWithoutAnEndOfStream) {
    TargetListener target;
    forwarder.set_bypass({"127.0.0.2"});
    auto client = open_tunnel(port, target.authority());
    auto server = target.accept();
    ASSERT_TRUE(server);
    for (std::size_t size : {1u, 1023u, 1024u, 1025u, 16u * 1024, 17u * 1024 + 1, 64u * 1024}) {
        std::string message(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            message[i] = static_cast<char>('a' + (i + size) % 26);
        client.send(message);
        EXPECT_EQ(server->read_exactly(size), message) << size;
        server->send(message);
        EXPECT_EQ(client.read_exactly(size), message) << size;
    }
}

// An urgent byte stops a pipe move short with nothing moved, even when the sender has already
// finished: that must not pass for the end of the stream, or every byte after it is lost. The
// upstream here is a bare listener that answers only once all the client's bytes are queued at
// the forwarder, so that the relay meets them in one go, the urgent byte right after what its
// first two reads take.
TEST_P(RelayTest, BytesAfterAnUrgentByteStillArrive) {
    TargetListener upstream;
    forwarder.set_upstream(HostPort{upstream.address(), upstream.port()});
    const std::string request_head = "CONNECT example.org:443 HTTP/1.1\r\n"
                                     "Host: example.org:443\r\n"
                                     "Proxy-Connection: Keep-Alive\r\n\r\n";
    for (std::size_t before_urgent : {1024u + 16u * 1024, 1024u, 100u}) {
        RawClient client(port);
        client.send("CONNECT example.org:443 HTTP/1.1\r\n\r\n");
        auto server = upstream.accept();
        ASSERT_TRUE(server);
        ASSERT_EQ(server->read_exactly(request_head.size()), request_head);

        std::string before(before_urgent, '\0'), after(5000, '\0');
        for (std::size_t i = 0; i < before.size(); ++i)
            before[i] = static_cast<char>('a' + i % 26);
        for (std::size_t i = 0; i < after.size(); ++i)
            after[i] = static_cast<char>('A' + i % 26);
        client.send(before);
        ASSERT_EQ(::send(client.fd(), "!", 1, MSG_OOB), 1);
        client.send(after);
        client.shutdown_write();

        server->send("HTTP/1.1 200 OK\r\n\r\n");
        // The urgent byte itself leaves the stream, as it does for any reader of the socket.
        const auto got = server->read_to_end();
        EXPECT_EQ(got.size(), before.size() + after.size()) << before_urgent;
        EXPECT_TRUE(got == before + after) << before_urgent;
    }
}

// A tunnel whose source always has bytes waiting must not keep its thread from the other
// connections: on a forwarder with a single thread, other clients are answered while a long
// download still runs through the first tunnel.
TEST_P(RelayTest, ABusyTunnelLetsOtherConnectionsThrough) {
    test::Runtime single(1);
    auto busy = single.start();
    busy.set_bypass({"127.0.0.2"});
    TargetListener target;
    auto client = open_tunnel(busy.port(), target.authority());
    auto server = target.accept();
    ASSERT_TRUE(server);

    constexpr std::uint64_t kDownload = 8ull << 30; // far longer than the exchanges below
    std::atomic<bool> stop{false}, download_done{false};
    std::atomic<std::uint64_t> received{0};
    // Sent from the page cache without copying, so that the source outpaces the relay too.
    const auto file = std::filesystem::temp_directory_path() /
                      ("qm-busy-tunnel-" + std::to_string(::getpid()));
    const int file_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file_fd, 0);
    ::unlink(file.c_str());
    constexpr std::size_t kFileBytes = 16u << 20;
    ASSERT_EQ(::ftruncate(file_fd, kFileBytes), 0);
    std::thread source([&] {
        // sendfile cannot be told MSG_NOSIGNAL: a peer that has gone gives EPIPE, not SIGPIPE.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (std::uint64_t sent = 0; sent < kDownload && !stop;) {
            off_t offset = 0;
            auto n = ::sendfile(server->fd(), file_fd, &offset, kFileBytes);
            if (n <= 0) break;
            sent += std::uint64_t(n);
        }
        download_done = true;
        server->shutdown_write();
    });
    std::thread sink([&] {
        // Discarded in the kernel, so that the sink outpaces the relay and never holds it up.
        for (;;) {
            auto n = ::recv(client.fd(), nullptr, 1 << 24, MSG_TRUNC);
            if (n <= 0) break;
            received += std::uint64_t(n);
        }
    });
    struct Finish {
        std::function<void()> fn;
        ~Finish() { fn(); }
    } finish{[&] {
        stop = true;
        ::shutdown(client.fd(), SHUT_RDWR); // a failed check must not leave the threads waiting
        if (source.joinable()) source.join();
        if (sink.joinable()) sink.join();
        ::close(file_fd);
    }};
    ASSERT_TRUE(test::eventually([&] { return received > (64u << 20); }));

    // A reply the forwarder gives itself, then a whole exchange through a second tunnel.
    RawClient refused(busy.port());
    refused.send("NOT A REQUEST\r\n\r\n");
    EXPECT_TRUE(refused.read_to_end().starts_with("HTTP/1.1 400 ")) << "no reply";
    const bool download_running_after_reply = !download_done;
    TargetListener other;
    auto second = open_tunnel(busy.port(), other.authority());
    auto other_server = other.accept();
    ASSERT_TRUE(other_server);
    second.send("ping");
    EXPECT_EQ(other_server->read_exactly(4), "ping");
    other_server->send("pong");
    EXPECT_EQ(second.read_exactly(4), "pong");
    const bool download_running_after_exchange = !download_done;

    EXPECT_TRUE(download_running_after_reply) << "the reply waited for the whole download";
    EXPECT_TRUE(download_running_after_exchange) << "the exchange waited for the whole download";
}

INSTANTIATE_TEST_SUITE_P(SpliceAndBuffers, RelayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "splice" : "buffers"; });

TEST_F(ForwarderTest, UpstreamAnswersDecideRepliesAndStatistics) {
    TargetListener target;
    const struct {
        ConnectProxy::Options upstream;
        std::string http_reply;
        std::uint8_t socks_rep;
        std::optional<std::string> last_error;
    } cases[] = {
        {{.answer = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
         error_reply(502, "Bad Gateway", http_reply::kUpstreamRefused),
         0x02,
         "upstream CONNECT status 407"},
        {{.answer = "HTTP/1.1 403 Forbidden\r\n\r\n"},
         error_reply(502, "Bad Gateway", http_reply::kUpstreamRefused),
         0x02,
         "upstream CONNECT status 403"},
        {{.answer = "HTTP/1.1 502 Bad Gateway\r\n\r\n"},
         error_reply(502, "Bad Gateway", http_reply::kUpstreamRefused),
         0x05,
         "upstream CONNECT status 502"},
        {{.answer = "ICY 200 OK\r\n\r\n"},
         error_reply(502, "Bad Gateway", http_reply::kUpstreamRefused),
         0x05,
         "upstream CONNECT status 0"},
    };
    for (const auto& c : cases) {
        ConnectProxy upstream(c.upstream);
        forwarder.set_upstream(upstream_of(upstream));
        RawClient http(port);
        http.send("CONNECT " + target.authority() + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(http.read_to_end(), c.http_reply);

        RawClient socks(port);
        socks.send("\x05\x01\x00"s + "\x05\x01\x00\x01\x7f\x00\x00\x02"s +
                   char(target.port() >> 8) + char(target.port() & 0xff));
        EXPECT_EQ(socks.read_exactly(2), "\x05\x00"s);
        EXPECT_EQ(socks.read_to_end(), socks_reply(c.socks_rep));

        auto stats = forwarder.stats();
        EXPECT_EQ(stats.consecutive_upstream_failures, 2u) << c.http_reply;
        EXPECT_EQ(stats.last_error, c.last_error);
    }

    // An upstream that is not there: the last error names the socket failure.
    std::uint16_t closed_port;
    {
        ConnectProxy gone;
        closed_port = gone.port();
    }
    forwarder.set_upstream(HostPort{"127.0.0.1", closed_port});
    RawClient http(port);
    http.send("GET http://127.0.0.2/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(http.read_to_end(),
              error_reply(502, "Bad Gateway", http_reply::kUpstreamUnreachable));
    EXPECT_EQ(forwarder.stats().last_error, "upstream connect: connection refused");

    // A good tunnel resets the count but keeps the last error text.
    ConnectProxy good;
    forwarder.set_upstream(upstream_of(good));
    forwarder.set_upstream(HostPort{"127.0.0.1", closed_port});
    RawClient again(port);
    again.send("CONNECT example.org:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(again.read_to_end(),
              error_reply(502, "Bad Gateway", http_reply::kUpstreamUnreachable));
    forwarder.set_upstream(upstream_of(good));
    EXPECT_EQ(forwarder.stats().last_error, std::nullopt);
}

TEST_F(ForwarderTest, SuccessfulTunnelResetsFailuresButKeepsLastError) {
    TargetListener target;
    ConnectProxy upstream;
    forwarder.set_upstream(upstream_of(upstream));
    forwarder.set_bypass({}); // so that the closed target below goes upstream too
    {
        RawClient client(port);
        client.send("CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n"); // the fake upstream answers 502
        EXPECT_EQ(client.read_to_end(),
                  error_reply(502, "Bad Gateway", http_reply::kUpstreamRefused));
    }
    EXPECT_EQ(forwarder.stats().consecutive_upstream_failures, 1u);
    auto client = open_tunnel(port, target.authority());
    auto stats = forwarder.stats();
    EXPECT_EQ(stats.consecutive_upstream_failures, 0u);
    EXPECT_EQ(stats.last_error, "upstream CONNECT status 502");
}

TEST_F(ForwarderTest, ChangingTheUpstreamCutsItsTunnelsButNotDirectOnes) {
    ConnectProxy first, second;
    forwarder.set_upstream(upstream_of(first));
    TargetListener target;
    TargetListener local("127.0.0.1");
    forwarder.set_bypass({"127.0.0.1"});

    std::vector<RawClient> tunnels;
    std::vector<RawClient> servers;
    for (int i = 0; i < 8; ++i) {
        tunnels.push_back(open_tunnel(port, target.authority()));
        servers.push_back(std::move(*target.accept()));
    }
    auto direct = open_tunnel(port, local.authority());
    auto direct_server = local.accept();
    ASSERT_TRUE(direct_server);

    forwarder.set_upstream(upstream_of(first)); // the same value cuts nothing
    tunnels[0].send("ping");
    EXPECT_EQ(servers[0].read_exactly(4), "ping");

    forwarder.set_upstream(upstream_of(second));
    for (auto& tunnel : tunnels)
        EXPECT_TRUE(tunnel.sees_close());
    direct.send("direct survives");
    EXPECT_EQ(direct_server->read_exactly(15), "direct survives");

    // New tunnels reach the new upstream.
    auto fresh = open_tunnel(port, target.authority());
    EXPECT_EQ(second.heads().size(), 1u);
}

// The moments the relay cannot watch yet: an upstream change, or the handle dropped, while a
// tunnel is still being opened through an upstream that the test answers by hand.
TEST_F(ForwarderTest, ChangesDuringTheOpeningEndTheTunnelOnceItRelays) {
    const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    for (bool drop_handle : {false, true}) {
        TargetListener upstream("127.0.0.1");
        auto handle = runtime.start();
        handle.set_upstream(HostPort{"127.0.0.1", upstream.port()});
        RawClient client(handle.port());
        client.send("CONNECT example.org:443 HTTP/1.1\r\n\r\n");
        auto opened = upstream.accept();
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->read_exactly(18), "CONNECT example.or");
        if (drop_handle) {
            { auto dropped = std::move(handle); }
        } else {
            handle.set_upstream(HostPort{"127.0.0.1", 1});
        }
        opened->send(answer);
        EXPECT_EQ(client.read_exactly(kEstablished.size()), kEstablished) << drop_handle;
        EXPECT_TRUE(client.sees_close()) << drop_handle;
    }
}

// Failures count against the upstream in use: an attempt through the old one that fails after
// a change (a slow time-out, a late refusal) must not make the new one look dead.
TEST_F(ForwarderTest, AnAttemptThroughTheOldUpstreamDoesNotCountAgainstTheNewOne) {
    TargetListener old_upstream("127.0.0.1");
    forwarder.set_upstream(HostPort{"127.0.0.1", old_upstream.port()});
    RawClient client(port);
    client.send("CONNECT example.org:443 HTTP/1.1\r\n\r\n");
    auto opened = old_upstream.accept();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->read_exactly(18), "CONNECT example.or");
    forwarder.set_upstream(HostPort{"127.0.0.1", 1});
    opened->send("HTTP/1.1 502 Bad Gateway\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), error_reply(502, "Bad Gateway", http_reply::kUpstreamRefused));
    EXPECT_EQ(forwarder.stats().consecutive_upstream_failures, 0u);
    EXPECT_EQ(forwarder.stats().last_error, std::nullopt);
}

TEST_F(ForwarderTest, DroppingTheHandleClosesThePortAndEndsRelays) {
    ConnectProxy upstream;
    forwarder.set_upstream(upstream_of(upstream));
    TargetListener target;
    auto client = open_tunnel(port, target.authority());
    auto server = target.accept();
    ASSERT_TRUE(server);
    { auto stopped = std::move(forwarder); }
    // The port is free at once: a key reconnected right away gets it back.
    auto again = bind_forwarder(runtime.executors(), port, port);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(client.sees_close());
    RawClient served(port);
    served.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(served.read_to_end(), error_reply(400, "Bad Request", http_reply::kNotAProxyRequest));
}

TEST_F(ForwarderTest, AbsoluteUriRequestsGoUpstreamUnchangedOrDirectRewritten) {
    ConnectProxy upstream;
    forwarder.set_upstream(upstream_of(upstream));
    TargetListener origin;
    const std::string headers = "Host: x\r\nProxy-Authorization: Basic YTpi\r\nProxy-Connection: "
                                "keep-alive\r\nConnection: keep-alive\r\n"
                                "Keep-Alive: 5\r\nX-Raw: \xc3\x28\r\n\r\n";

    {
        const std::string head = "GET http://" + origin.authority() + "/p?q HTTP/1.1\r\n" + headers;
        RawClient client(port);
        client.send(head + "body");
        EXPECT_EQ(client.read_to_end(),
                  "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nupstream");
        ASSERT_EQ(upstream.heads().size(), 1u);
        EXPECT_EQ(upstream.heads()[0], head); // byte for byte, proxy headers included
    }
    {
        forwarder.set_bypass({"127.0.0.2"});
        RawClient client(port);
        client.send("GET http://user:pw@" + origin.authority() + "?q=1 HTTP/1.1\r\n" + headers +
                    "body");
        auto server = origin.accept();
        ASSERT_TRUE(server);
        const std::string expected =
            "GET /?q=1 HTTP/1.1\r\nHost: x\r\nX-Raw: \xc3\x28\r\nConnection: close\r\n\r\nbody";
        EXPECT_EQ(server->read_exactly(expected.size()), expected);
        server->send("HTTP/1.1 204 No Content\r\n\r\n");
        server->shutdown_write();
        EXPECT_EQ(client.read_to_end(), "HTTP/1.1 204 No Content\r\n\r\n");
    }
    {
        std::uint16_t closed;
        {
            TargetListener gone;
            closed = gone.port();
        }
        RawClient client(port);
        client.send("GET http://127.0.0.2:" + std::to_string(closed) + "/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.read_to_end(),
                  error_reply(502, "Bad Gateway", http_reply::kDirectUnreachable));
        EXPECT_EQ(forwarder.stats().consecutive_upstream_failures, 0u);
    }
    {
        // A NUL cuts a C string short: the name on the direct list must not become a connection
        // to the text before it.
        forwarder.set_bypass({"*.example"});
        RawClient client(port);
        client.send("GET http://127.0.0.2\0.example:"s + std::to_string(origin.port()) +
                    "/ HTTP/1.1\r\n\r\n"s);
        EXPECT_EQ(client.read_to_end(),
                  error_reply(502, "Bad Gateway", http_reply::kDirectUnreachable));
    }
}

TEST_F(ForwarderTest, Socks5HandshakeRepliesByteForByte) {
    ConnectProxy upstream;
    forwarder.set_upstream(upstream_of(upstream));
    const struct {
        std::string sent;
        std::string reply;
    } cases[] = {
        {"\x05\x01\x02"s, "\x05\xff"s}, // no acceptable method
        {"\x05\x02\x02\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s,
         "\x05\x00"s + socks_reply(0x07)},                                  // BIND
        {"\x05\x01\x00\x05\x01\x00\x05"s, "\x05\x00"s + socks_reply(0x08)}, // unknown ATYP
        {"\x05\x01\x00\x04\x01\x00\x01"s, "\x05\x00"s}, // bad request version: silence
        {"\x05\x01\x00\x05\x01\x00\x03\x05"
         "a\r\nb:\x01\xbb"s,
         "\x05\x00"s + socks_reply(0x01)}, // control bytes
    };
    for (const auto& c : cases) {
        RawClient client(port);
        client.send(c.sent);
        EXPECT_EQ(client.read_to_end(), c.reply);
    }
    EXPECT_TRUE(upstream.heads().empty());

    forwarder.set_upstream(std::nullopt);
    RawClient no_upstream(port);
    no_upstream.send("\x05\x01\x00\x05\x01\x00\x03\x0b"
                     "example.org\x01\xbb"s);
    EXPECT_EQ(no_upstream.read_to_end(), "\x05\x00"s + socks_reply(0x01));
}

TEST_F(ForwarderTest, Socks5TargetsReachTheUpstreamInTheirTextForms) {
    ConnectProxy upstream({.answer = "HTTP/1.1 200 OK\r\n\r\n", .after_answer = "hi"});
    forwarder.set_upstream(upstream_of(upstream));
    TargetListener target;
    const auto port_bytes = std::string{char(target.port() >> 8), char(target.port() & 0xff)};
    {
        RawClient client(port);
        client.send("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x02"s + port_bytes);
        EXPECT_EQ(client.read_exactly(14), "\x05\x00"s + socks_reply(0x00) + "hi");
        auto server = target.accept();
        ASSERT_TRUE(server);
        client.send("x");
        EXPECT_EQ(server->read_exactly(1), "x");
    }
    {
        RawClient client(port);
        client.send("\x05\x01\x00\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s);
        client.read_exactly(12);
    }
    auto heads = upstream.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_TRUE(heads[0].starts_with("CONNECT " + target.authority() + " HTTP/1.1\r\n"));
    EXPECT_TRUE(heads[1].starts_with("CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n"));
}

// Every descriptor the forwarder opens is close-on-exec (spawned programs inherit no port), and
// upstream connections probe a silent peer with keepalive.
TEST_F(ForwarderTest, SocketsAreCloseOnExecAndUpstreamConnectionsKeepAlive) {
    std::set<std::string> pipes_before;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto what = std::filesystem::read_symlink(entry.path(), ec).string();
        if (what.starts_with("pipe:")) pipes_before.insert(what);
    }
    ConnectProxy upstream;
    forwarder.set_upstream(upstream_of(upstream));
    TargetListener target;
    auto client = open_tunnel(port, target.authority());
    auto server = target.accept();
    ASSERT_TRUE(server);
    client.send("x"); // the relay takes a pipe while bytes move
    EXPECT_EQ(server->read_exactly(1), "x");

    // The forwarder's sockets: its listener and accepted clients (local port = its port) and its
    // upstream connection (peer port = the upstream's); its pipes are the ones opened meanwhile.
    int upstream_sockets = 0, forwarder_sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue; // the directory listing's own descriptor
        const auto what = std::filesystem::read_symlink(entry.path()).string();
        sockaddr_in local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        const bool is_socket =
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        const bool to_upstream = is_socket && ntohs(peer.sin_port) == upstream.port();
        const bool ours = (is_socket && ntohs(local.sin_port) == port) || to_upstream ||
                          (what.starts_with("pipe:") && !pipes_before.contains(what));
        if (!ours) continue;
        ++forwarder_sockets;
        EXPECT_TRUE(flags & FD_CLOEXEC) << what;
        if (to_upstream) {
            int keepalive = 0;
            socklen_t size = sizeof keepalive;
            ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size);
            EXPECT_EQ(keepalive, 1);
            ++upstream_sockets;
        }
    }
    EXPECT_GE(forwarder_sockets, 3);
    EXPECT_EQ(upstream_sockets, 1);
}

TEST_F(ForwarderTest, PeersOutsideLoopbackAreRefusedAndOtherLoopbackAddressesServed) {
    RawClient from_other_loopback(port, "127.0.0.1", "127.0.0.2");
    from_other_loopback.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(from_other_loopback.read_to_end(),
              error_reply(400, "Bad Request", http_reply::kNotAProxyRequest));
}

TEST(ForwarderLimits, EveryWaitingPhaseEndsAtItsLimit) {
    test::Runtime runtime;
    const ForwarderLimits limits{.first_byte = std::chrono::milliseconds(200),
                                 .handshake = std::chrono::milliseconds(200),
                                 .connect = std::chrono::milliseconds(200),
                                 .upstream_answer = std::chrono::milliseconds(200)};
    auto forwarder = bind_forwarder(runtime.executors(), 0, 0, limits);
    ASSERT_TRUE(forwarder);
    ConnectProxy silent({.silent = true});
    forwarder->set_upstream(HostPort{"127.0.0.1", silent.port()});

    const std::string stalls[] = {
        "",                                     // nothing at all
        "GET http://example.org/ HTTP/1.1\r\n", // a head that never ends
        "\x05\x01"s,                            // a SOCKS5 greeting cut short
        "\x05\x01\x00\x05\x01"s,                // a SOCKS5 request cut short
    };
    for (const auto& bytes : stalls) {
        RawClient client(forwarder->port());
        client.send(bytes);
        auto reply = client.read_to_end(); // ends when the forwarder closes, well before 10 s
        EXPECT_TRUE(reply.empty() || reply == "\x05\x00"s) << bytes;
    }

    RawClient http(forwarder->port());
    http.send("CONNECT example.org:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(http.read_to_end(),
              error_reply(502, "Bad Gateway", http_reply::kUpstreamUnreachable));
    RawClient socks(forwarder->port());
    socks.send("\x05\x01\x00\x05\x01\x00\x03\x0b"
               "example.org\x01\xbb"s);
    EXPECT_EQ(socks.read_to_end(), "\x05\x00"s + socks_reply(0x01));
    auto stats = forwarder->stats();
    EXPECT_EQ(stats.consecutive_upstream_failures, 2u);
    EXPECT_EQ(stats.last_error, "upstream did not answer CONNECT");
    EXPECT_TRUE(test::eventually([&] { return forwarder->stats().active_connections == 0; }));
}

TEST(ForwarderLimits, The1025thConnectionIsClosedAndASlotFreesAgain) {
    auto limit = raise_open_file_limit();
    ASSERT_TRUE(limit.has_value());
    if (*limit < 2200)
        GTEST_SKIP() << "the descriptor limit cannot hold 1024 connections on both ends";
    test::Runtime runtime(1, 2); // two accept loops share the one cap
    auto forwarder = runtime.start();
    std::vector<RawClient> held;
    held.reserve(1024);
    for (int i = 0; i < 1024; ++i)
        held.emplace_back(forwarder.port());
    ASSERT_TRUE(test::eventually([&] { return forwarder.stats().active_connections == 1024; }));

    RawClient refused(forwarder.port());
    EXPECT_TRUE(refused.sees_close());
    EXPECT_EQ(forwarder.stats().total_connections, 1024u);

    held.pop_back();
    held.pop_back();
    ASSERT_TRUE(test::eventually([&] { return forwarder.stats().active_connections == 1022; }));
    RawClient served(forwarder.port());
    served.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(served.read_to_end(), error_reply(400, "Bad Request", http_reply::kNotAProxyRequest));
    held.clear();
    EXPECT_TRUE(test::eventually([&] { return forwarder.stats().active_connections == 0; }));
}

bool loopback_port_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// The port counts as taken for every later bind, with or without connection contexts, and is
// free again once the handle is gone.
TEST(ForwarderBinding, TriesPortsInOrderAndReportsTheLastError) {
    for (const int contexts : {0, 3}) {
        SCOPED_TRACE(contexts);
        test::Runtime runtime(2, contexts);
        std::uint16_t first = 0;
        // Above the ephemeral range, where no client connection holds a port.
        for (std::uint16_t p = 61500; p < 64500 && first == 0; p += 7) {
            if (loopback_port_free(p) && loopback_port_free(p + 1) && loopback_port_free(p + 2))
                first = p;
        }
        ASSERT_NE(first, 0);
        auto bind = [&](std::uint16_t a, std::uint16_t b) {
            return bind_forwarder(runtime.executors(), a, b);
        };
        auto taken = bind(first, first);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->port(), first);
        auto next = bind(first, first + 2);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->port(), first + 1);
        auto third = bind(first, first + 2);
        ASSERT_TRUE(third);
        EXPECT_EQ(third->port(), first + 2);
        auto none = bind(first, first + 2);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(), std::errc::address_in_use);
        EXPECT_FALSE(bind(first + 2, first)); // a range running backwards tries only its first port

        // The port answers every connection.
        for (int i = 0; i < 64; ++i) {
            RawClient client(first);
            client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_TRUE(client.read_to_end().starts_with("HTTP/1.1 400 ")) << i;
        }
        { ForwarderHandle gone = std::move(*taken); }
        EXPECT_TRUE(loopback_port_free(first));

        auto any = bind(0, 0);
        ASSERT_TRUE(any);
        EXPECT_NE(any->port(), 0);
        EXPECT_EQ(any->local_addr().address().to_string(), "127.0.0.1");
    }
}

// A key's port is the forwarder's alone: not even a socket of the same user that asks to share
// the port (SO_REUSEPORT) may bind it, so no connection meant for the key goes elsewhere.
TEST(ForwarderBinding, NoOtherSocketJoinsThePort) {
    for (const int contexts : {0, 1, 4}) {
        SCOPED_TRACE(contexts);
        test::Runtime runtime(2, contexts);
        auto forwarder = runtime.start();

        const int intruder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(intruder, 0);
        const int one = 1;
        ::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(intruder, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(forwarder.port());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int bound = ::bind(intruder, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        const int bind_errno = errno;
        EXPECT_EQ(bound, -1);
        EXPECT_EQ(bind_errno, EADDRINUSE);
        if (bound == 0) ::listen(intruder, 64); // so that the clients show what it would take

        constexpr int kClients = 40;
        for (int i = 0; i < kClients; ++i) {
            RawClient client(forwarder.port());
            client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_TRUE(client.read_to_end().starts_with("HTTP/1.1 400 ")) << "client " << i;
        }
        ::close(intruder);
        EXPECT_TRUE(test::eventually([&] { return forwarder.stats().active_connections == 0; }));
        EXPECT_EQ(forwarder.stats().total_connections, std::uint64_t(kClients));
    }
}

} // namespace
} // namespace qm
