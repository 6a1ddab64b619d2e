#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "peers/child_process.hpp"
#include "peers/net.hpp"
#include "peers/origin_server.hpp"
#include "peers/proxies.hpp"

namespace qm::testing {
namespace {

// The port stays taken (nobody else can bind it) and every connect is refused at once.
TEST(Peers, RefusingPortRefusesAndHoldsThePort) {
    const RefusingPort refusing;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(refusing.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(client);
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(other);
}

// A listener is counted as the program's only when the program holds it: a port that another
// server took first must not pass for a started peer.
TEST(Peers, AListenerCountsOnlyForTheProcessThatHoldsIt) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len);
    const auto port = ntohs(sa.sin_port);
    ChildProcess other({.argv = {"sleep", "30"}});
    EXPECT_TRUE(wait_for_listener(::getpid(), "127.0.0.1", port));
    EXPECT_FALSE(wait_for_listener(other.pid(), "127.0.0.1", port));
    EXPECT_FALSE(wait_for_listener(::getpid(), "127.0.0.2", port, std::chrono::milliseconds(100)));
    ::close(server);

    Tinyproxy proxy; // a real program's own listener
    EXPECT_TRUE(wait_for_listener(proxy.pid(), "127.0.0.1", proxy.port()));
}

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

// A raw client connection to the origin that has sent `text`; closed by the caller.
int send_raw(const OriginServer& origin, const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(origin.port());
    ::inet_pton(AF_INET, origin.address().c_str(), &sa.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
    return fd;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(Peers, OriginAnswersAMalformedContentLength) {
    OriginServer origin;
    const int fd = send_raw(origin, "POST /x HTTP/1.1\r\nHost: o\r\nContent-Length: abc\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(read_all(fd).starts_with("HTTP/1.1 200 OK\r\n"));
    ::close(fd);
}

TEST(Peers, OriginStopsWhileAClientHoldsBackItsBody) {
    const int fd = [] {
        OriginServer origin;
        const int client =
            send_raw(origin, "POST /x HTTP/1.1\r\nHost: o\r\nContent-Length: 10\r\n\r\nabc");
        // Let the server read the head and wait for the rest of the body; then stop it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return client;
    }();
    ::close(fd);
}

TEST(Peers, ChildThatIgnoresItsInputDoesNotBreakTheTest) {
    // More than a pipe holds, to a program that never reads: the write meets a closed pipe.
    ChildProcess child({.argv = {"true"}, .stdin_text = std::string(1 << 20, 'x')});
    const auto status = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

} // namespace
} // namespace qm::testing
