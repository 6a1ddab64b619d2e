/*
 * Tests the local API server's lifecycle and behaviour by running start_server on a two-thread
 * io_context and driving it over loopback with blocking clients. Runtime owns the executor, Server
 * bundles a fake backend, a token cache and the handle, and Client reads one HTTP response at a
 * time. The tests cover how stop and abort treat in-flight, idle and hung connections, waking of
 * async_wait_ended, port conflicts, token replacement, log content and running out of file
 * descriptors.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "fake_backend.hpp"
#include "localapi/localapi_log.hpp"
#include "localapi/server.hpp"

namespace qm::localapi {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Starts with "qml_", as does the wrong token used below, so the log test can check for that
// prefix alone.
constexpr std::string_view kToken = "qml_server-test-token";

// A runtime of two threads, as the program's.
struct Runtime {
    // The concurrency hint of 2 matches the two threads started in the constructor.
    asio::io_context io{2};
    // Without the guard, run() would return at once while nothing is queued, and both threads
    // would exit before any server is started.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    Runtime() {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    // The guard is released and the context stopped before joining, so both run() calls return
    // even while handlers are still pending.
    ~Runtime() {
        work.reset();
        io.stop();
        for (auto& t : threads)
            t.join();
    }
};

// A blocking client on its own socket.
struct Client {
    asio::io_context io;
    tcp::socket socket{io};

    // Returns the error instead of throwing, so tests can ASSERT_FALSE on it (no error means
    // connected) or compare it with connection_refused.
    boost::system::error_code connect(std::uint16_t port) {
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        return ec;
    }
    void send(std::string_view text) { asio::write(socket, asio::buffer(text)); }
    // One response: head and a Content-Length body.
    std::string response() {
        std::string head;
        char c;
        boost::system::error_code ec;
        while (!head.ends_with("\r\n\r\n")) {
            if (asio::read(socket, asio::buffer(&c, 1), ec) != 1) return head;
            head.push_back(c);
        }
        std::size_t length = 0;
        auto at = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the "\r". For example,
        // "Content-Length: 42\r\n" gives 42. The match is case-sensitive.
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        std::string body(length, '\0');
        // The read error is ignored, so a short body leaves zero bytes at the end.
        asio::read(socket, asio::buffer(body), ec);
        return head + body;
    }
};

// Builds a body-less GET request carrying the given bearer token.
std::string get(std::string_view path, std::uint16_t port, std::string_view token = kToken) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", path, port, token);
}

struct Server {
    Runtime runtime;
    std::shared_ptr<qm::testing::FakeBackend> backend = std::make_shared<qm::testing::FakeBackend>();
    std::shared_ptr<TokenCache> cache = std::make_shared<TokenCache>(std::string(kToken));
    std::optional<ServerHandle> handle;

    // Port 0 lets the system pick a free port, which port() then reports.
    explicit Server(std::uint16_t port = 0) {
        auto started = start_server(runtime.io.get_executor(), backend, cache, port);
        EXPECT_TRUE(started) << started.error().message();
        if (started) handle.emplace(std::move(*started));
    }
    std::uint16_t port() const { return handle->port(); }

    // Polls every 5 ms until the fake backend has recorded the operation, which shows the request
    // has reached the backend.
    void wait_for_call(const std::string& operation) const {
        while (backend->count_calls(operation) == 0)
            std::this_thread::sleep_for(5ms);
    }
};

// The 300 ms delay keeps the request in flight across stop(). The listener is closed by then, but
// the pending answer is still delivered and marked Connection: close.
TEST(Server, AfterStopNewConnectionsAreRefusedAndASlowRequestCompletes) {
    Server server;
    server.backend->delay("account", 300ms);
    Client slow;
    ASSERT_FALSE(slow.connect(server.port()));
    slow.send(get("/v1/account", server.port()));
    server.wait_for_call("account");
    server.handle->stop();
    Client late;
    EXPECT_EQ(late.connect(server.port()), asio::error::connection_refused);
    const std::string answer = slow.response();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(server.handle->wait_ended_for(5s));
}

TEST(Server, StopClosesIdleConnectionsAndAbortEndsHungOnes) {
    Server server;
    Client idle;
    ASSERT_FALSE(idle.connect(server.port()));
    idle.send(get("/v1/status", server.port()));
    EXPECT_TRUE(idle.response().starts_with("HTTP/1.1 200"));
    server.backend->delay("account", 60s);
    Client hung;
    ASSERT_FALSE(hung.connect(server.port()));
    hung.send(get("/v1/account", server.port()));
    server.wait_for_call("account");
    server.handle->stop();
    // The idle connection ends; the hung request keeps the server from ending until aborted.
    EXPECT_EQ(idle.response(), "");
    EXPECT_FALSE(server.handle->ended());
    server.handle->abort();
    EXPECT_TRUE(server.handle->wait_ended_for(5s));
    // abort() closes the hung connection without sending it an answer.
    EXPECT_EQ(hung.response(), "");
}

// Waits that start while the server ends, on a runtime of two threads: the end's wake-up must
// reach each of them, or the owner waits out the whole limit. The bound on each wait is a limit
// on a hang, well short of the wait's own limit.
TEST(Server, AWaitBegunAsTheServerEndsIsWoken) {
    Runtime runtime;
    auto backend = std::make_shared<qm::testing::FakeBackend>();
    auto cache = std::make_shared<TokenCache>(std::string(kToken));
    // 200 rounds give many chances for the wait to start on one thread while stop() runs on the
    // other.
    for (int i = 0; i < 200; ++i) {
        auto started = start_server(runtime.io.get_executor(), backend, cache, 0);
        ASSERT_TRUE(started) << started.error().message();
        auto handle = std::make_shared<ServerHandle>(std::move(*started));
        // use_future lets the test thread bound the wait from outside the runtime.
        auto waited = asio::co_spawn(
            runtime.io, [handle]() -> asio::awaitable<bool> { co_return co_await handle->async_wait_ended(120s); },
            asio::use_future);
        handle->stop();
        // 60 s is half the wait's own 120 s limit, so readiness here means a wake-up, not a
        // timeout.
        ASSERT_EQ(waited.wait_for(60s), std::future_status::ready) << "wait " << i << " was never woken";
        EXPECT_TRUE(waited.get());
    }
}

TEST(Server, HeldPortFailsWithAddressInUse) {
    Server first;
    // Reuses the first server's executor, backend and cache so that only the held port differs.
    auto second = start_server(first.runtime.io.get_executor(), first.backend, first.cache, first.port());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::address_in_use);
}

TEST(Server, ReplacedTokenCountsOnTheSameConnection) {
    Server server;
    Client client;
    ASSERT_FALSE(client.connect(server.port()));
    client.send(get("/v1/status", server.port()));
    EXPECT_TRUE(client.response().starts_with("HTTP/1.1 200"));
    // The replacement applies to the already-open keep-alive connection: the old token now gets
    // 401 and the new one 200.
    server.cache->set("qml_new");
    client.send(get("/v1/status", server.port()));
    EXPECT_TRUE(client.response().starts_with("HTTP/1.1 401"));
    client.send(get("/v1/status", server.port(), "qml_new"));
    EXPECT_TRUE(client.response().starts_with("HTTP/1.1 200"));
}

// base_sink<std::mutex> holds mutex_ around sink_it_, and lines() takes the same mutex to copy the
// lines safely.
class CapturingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
};

TEST(Server, LogLinesHaveTheirLevelsAndNeverTheToken) {
    auto sink = std::make_shared<CapturingSink>();
    // The sink is attached to the shared local API logger at trace level so debug lines are
    // captured. Both changes are undone after the block.
    auto& log = localapi_log();
    const auto previous = log.level();
    log.sinks().push_back(sink);
    log.set_level(spdlog::level::trace);
    {
        Server server;
        Client client;
        ASSERT_FALSE(client.connect(server.port()));
        client.send(get("/v1/status", server.port()));
        client.response();
        client.send(get("/v1/status", server.port(), "qml_wrong-token-value"));
        client.response();
        client.send(fmt::format("DELETE /v1/system-proxy HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
                                server.port(), kToken));
        client.response();
        server.handle->stop();
        server.handle->wait_ended_for(5s);
    }
    // The cast gives the shared_ptr the sink vector's element type, so erase can compare the two.
    std::erase(log.sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink));
    log.set_level(previous);
    std::vector<std::pair<spdlog::level::level_enum, std::string>> want_lines = {
        {spdlog::level::debug, "local api GET /v1/status → 200"},
        {spdlog::level::info, "local api refused GET /v1/status: UNAUTHORIZED"},
        {spdlog::level::info, "local api GET /v1/status → 401"},
        {spdlog::level::info, "local api DELETE /v1/system-proxy → 200"},
    };
    const auto lines = sink->lines();
    // Each expected line must appear as a prefix at its level. Their order is not checked.
    for (const auto& [level, prefix] : want_lines) {
        bool found = false;
        for (const auto& [l, text] : lines)
            found = found || (l == level && text.starts_with(prefix));
        EXPECT_TRUE(found) << prefix;
    }
    bool listening = false;
    for (const auto& [level, text] : lines) {
        listening = listening || (level == spdlog::level::info && text.starts_with("local api listening on 127.0.0.1:"));
        // Checks every captured line, which covers both the valid token and the wrong one.
        EXPECT_EQ(text.find("qml_"), std::string::npos) << text;
    }
    EXPECT_TRUE(listening);
}

// A burst that exhausts the descriptors must not end the API: once descriptors are free again,
// it answers. Run in a child process, whose descriptor limit can be lowered safely.
TEST(Server, ShortageOfDescriptorsIsWaitedOut) {
    // The descriptor limit is lowered only in the child, so the test runner's own limit is
    // unchanged.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        {
            Server server;
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            // Room for a handful of descriptors beyond those open now.
            int highest = 0;
            // F_GETFD succeeds only on open descriptors, so this finds the highest one below 1024.
            // For example, if the highest is 12, the limit becomes 20.
            for (int fd = 0; fd < 1024; ++fd)
                if (fcntl(fd, F_GETFD) != -1) highest = fd;
            limit.rlim_cur = static_cast<rlim_t>(highest + 8);
            setrlimit(RLIMIT_NOFILE, &limit);
            std::vector<int> fds;
            // Opens sockets until socket() fails at the limit. Each connect queues a connection
            // whose accept needs a descriptor the server no longer has.
            for (;;) {
                int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0) break;
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(server.port());
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                fds.push_back(fd);
            }
            std::this_thread::sleep_for(300ms); // let the server meet EMFILE
            for (int fd : fds)
                ::close(fd);
            Client client;
            // Exit code 2 means the reconnect failed and 3 means a wrong answer. The parent checks
            // for 0.
            if (client.connect(server.port())) code = 2;
            else {
                client.send(get("/v1/status", server.port()));
                if (!client.response().starts_with("HTTP/1.1 200")) code = 3;
            }
        }
        // _exit runs after the block, so the Server destructor has already run, and the parent
        // sees only the exit code.
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace qm::localapi
