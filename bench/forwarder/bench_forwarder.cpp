// Our forwarder beside the direct path and beside tinyproxy chained to the same upstream, all on
// loopback. Each proxy runs in a process of its own so that its CPU time, resident memory and
// descriptors can be read from /proc; a fast upstream CONNECT proxy and the target server run in
// a third process. Prints one table.
//
//   bench_forwarder                      the whole run
//   bench_forwarder --peers UP TARGET LOCAL  (internal) fast upstream and target servers
//   bench_forwarder --forwarder PORT UP  (internal) one forwarder; SIGUSR1 changes its upstream
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "forwarder/fd_limit.hpp"
#include "forwarder/forwarder.hpp"
#include "peers/child_process.hpp"
#include "peers/connect_proxy.hpp"
#include "peers/net.hpp"
#include "peers/proxies.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- helper processes

// Target server: the first byte picks the mode. 'D' reads an 8-byte length, discards that many
// bytes and answers with the count (no half-close needed, which tinyproxy does not pass on);
// 'E' echoes; 'C' closes at once (the far side ends the tunnel); 'S' sends without end until the
// client goes (a saturating download).
asio::awaitable<void> serve_target(tcp::socket socket) {
    // as_tuple makes each await return its error code alongside the result instead of throwing, so
    // each step checks ec itself.
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    // One 256 KiB zero-filled buffer is the data source in mode 'S' and the read buffer in the
    // other modes.
    std::vector<char> buffer(256 * 1024);
    char mode = 0;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&mode, 1), tuple);
    // An error, end of stream or mode 'C' returns at once. The socket is then destroyed and the
    // connection closes from this side.
    if (ec || n == 0 || mode == 'C') co_return;
    if (mode == 'S') {
        // Writes the whole buffer again and again. The loop ends only when a write fails, which
        // happens once the client has gone.
        for (;;) {
            auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer), tuple);
            if (wec) co_return;
        }
    }
    std::uint64_t expected = 0, total = 0;
    if (mode == 'D') {
        // The 8-byte length is read raw, in host byte order, matching the raw uint64 that bulk
        // sends on the same machine.
        auto [lec, l] =
            co_await asio::async_read(socket, asio::buffer(&expected, sizeof expected), tuple);
        if (lec || l != sizeof expected) co_return;
    }
    // For 'E' the loop ends only on a read error or end of stream. For 'D' it ends once total
    // reaches expected; for example, with expected = 2 GiB it runs until 2147483648 bytes have
    // been read.
    while (mode != 'D' || total < expected) {
        auto [rec, got] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
        if (got > 0 && mode == 'E') {
            auto [wec, w] =
                co_await asio::async_write(socket, asio::buffer(buffer.data(), got), tuple);
            (void)w;
            if (wec) co_return;
        }
        // got is added before the error check, so bytes returned together with an error still
        // count.
        total += got;
        if (rec) break;
    }
    // Sends total back as raw 8 bytes. The client treats any value other than the length it sent
    // as a failure.
    if (mode == 'D') co_await asio::async_write(socket, asio::buffer(&total, sizeof total), tuple);
}

// Each accepted socket gets its own strand, so one connection's handlers never run at once while
// different connections spread over the threads running the context. A failed accept is skipped
// and the loop goes on.
asio::awaitable<void> target_accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        tcp::socket socket(asio::make_strand(acceptor.get_executor()));
        auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (ec) continue;
        // no_delay sends small writes, such as one-byte echoes, immediately instead of holding
        // them back for coalescing.
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(socket.get_executor(), serve_target(std::move(socket)), asio::detached);
    }
}

// Runs the fast upstream proxy and the target server on two loopback addresses until SIGTERM or
// SIGINT.
int run_peers(std::uint16_t upstream_port, std::uint16_t target_port,
              std::uint16_t local_target_port) {
    (void)qm::raise_open_file_limit();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocking the signals in every thread leaves sigwait below as the only place they are taken,
    // so they end the process in an orderly way instead of through the default action.
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // threads started below inherit the mask
    qm::testing::ConnectProxy upstream({.port = upstream_port, .threads = 4});
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.2"), target_port});
    acceptor.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io, target_accept_loop(acceptor), asio::detached);
    // The same server on 127.0.0.1, which the forwarder reaches directly (its direct list).
    tcp::acceptor local_acceptor(io, {asio::ip::make_address("127.0.0.1"), local_target_port});
    local_acceptor.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io, target_accept_loop(local_acceptor), asio::detached);
    std::vector<std::thread> threads;
    // Four threads run the one io_context that both acceptors and all served connections use.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run(); });
    int sig = 0;
    // Waits for SIGTERM or SIGINT. The context is then stopped and the threads joined before the
    // acceptors go out of scope.
    sigwait(&set, &sig);
    io.stop();
    for (auto& t : threads)
        t.join();
    return 0;
}

// The forwarder as the application would run it. QM_BENCH_IO_THREADS=N (4 by default) gives it
// N contexts of one thread each that take the connections in turn; QM_BENCH_SHARED_CONTEXT=1
// instead runs everything on one context shared by N threads.
int run_forwarder(std::uint16_t port, std::uint16_t upstream_port) {
    (void)qm::raise_open_file_limit();
    sigset_t set;
    sigemptyset(&set);
    // SIGUSR1 is blocked too, so the sigwait loop below receives it.
    for (int s : {SIGTERM, SIGINT, SIGUSR1})
        sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const char* wanted = std::getenv("QM_BENCH_IO_THREADS");
    // A value that atoi cannot read gives 0, which is raised to 1. An unset variable gives 4.
    const int io_threads = std::max(1, wanted ? std::atoi(wanted) : 4);
    const bool shared_context = std::getenv("QM_BENCH_SHARED_CONTEXT") != nullptr;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    // In shared mode there is one context with concurrency hint io_threads. Otherwise there are
    // io_threads contexts, each with hint 1.
    for (int i = 0; i < (shared_context ? 1 : io_threads); ++i)
        contexts.push_back(std::make_unique<asio::io_context>(shared_context ? io_threads : 1));
    int status = 0;
    asio::thread_pool blocking(2);
    // The work guards keep each run() from returning while its context has no work yet, for
    // instance before the forwarder is bound.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    for (auto& context : contexts)
        guards.push_back(asio::make_work_guard(*context));
    // Thread i runs context i modulo the count. In shared mode every thread runs contexts[0];
    // otherwise each context gets exactly one thread.
    for (int i = 0; i < io_threads; ++i)
        threads.emplace_back([&, i] { contexts[i % contexts.size()]->run(); });
    {
        // The connection executors are listed only when contexts are separate. In shared mode that
        // list stays empty.
        qm::ForwarderExecutors executors{contexts[0]->get_executor(), blocking.get_executor(), {}};
        if (!shared_context)
            for (auto& context : contexts)
                executors.connections.push_back(context->get_executor());
        auto forwarder = qm::bind_forwarder(executors, port, port);
        if (!forwarder) {
            std::fprintf(stderr, "cannot bind port %u: %s\n", port,
                         forwarder.error().message().c_str());
            status = 1;
        } else {
            // Points the forwarder at the peers' CONNECT proxy on loopback.
            forwarder->set_upstream(qm::HostPort{"127.0.0.1", upstream_port});
        }
        for (; forwarder;) {
            int sig = 0;
            sigwait(&set, &sig);
            if (sig != SIGUSR1) break;
            forwarder->set_upstream(qm::HostPort{"127.0.0.1", 1});
        }
    }
    // The forwarder has already been destroyed at the end of the block above. Only then are the
    // guards released, the contexts stopped and the threads and blocking pool joined.
    guards.clear();
    for (auto& context : contexts)
        context->stop();
    for (auto& t : threads)
        t.join();
    blocking.join();
    return status;
}

// ---------------------------------------------------------------- measurements from /proc

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command field may hold spaces and parentheses, so parsing starts after the last ')'.
    // Skipping ") " makes the first token field 3. Fields 14 and 15 are user and system time in
    // clock ticks; for example, 250 ticks at 100 ticks per second give 2.5 s.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // stol skips the spaces after the label and stops at " kB". If the line is absent, for
        // instance because the process is gone, the function returns 0.
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

// Counts every descriptor the process holds, not only tunnel sockets. directory_iterator throws if
// the directory cannot be read.
long open_fds(pid_t pid) {
    long count = 0;
    for ([[maybe_unused]] auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

// ---------------------------------------------------------------- client side

enum class Via { Connect, Socks5, Direct };

// One path under test. The column order in run_all follows the setups array.
struct Setup {
    std::string name;
    std::uint16_t port = 0; // proxy port, or the target port for the direct path
    pid_t pid = 0;          // proxy process, 0 for the direct path
    // Marks the setups that also get the SOCKS5 set-up figures.
    bool socks5 = false;
};

// Set in run_all before any measurement. open_stream and setup_beside_download read these ports.
std::uint16_t g_target_port = 0;
std::uint16_t g_local_target_port = 0; // the target server on 127.0.0.1: a direct route
// Each figure is the median of this many rounds.
constexpr int kRounds = 3;

// Opens a blocking IPv4 connection and returns -1 if connect fails. TCP_NODELAY keeps the one-byte
// mode and round-trip bytes from being delayed.
int connect_to(const char* address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE. An error or a zero-byte send returns false.
bool send_all(int fd, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        auto n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// Loops until size bytes have arrived. End of stream (0) or an error returns false, so a short
// stream counts as a failure.
bool recv_exactly(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        auto n = ::recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// Opens a stream to the target through `setup` and sends the mode byte; -1 on failure.
int open_stream(const Setup& setup, Via via, char mode) {
    if (via == Via::Direct) {
        int fd = connect_to("127.0.0.2", g_target_port);
        if (fd >= 0) send_all(fd, &mode, 1);
        return fd;
    }
    int fd = connect_to("127.0.0.1", setup.port);
    if (fd < 0) return -1;
    if (via == Via::Connect) {
        auto request =
            "CONNECT 127.0.0.2:" + std::to_string(g_target_port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        send_all(fd, request.data(), request.size());
        // Read the reply head byte by byte: nothing after it may be consumed.
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
            head += c;
        // Success is judged only by " 200 " in the reply head. Any other reply closes the socket
        // and returns -1.
        if (head.find(" 200 ") == std::string::npos) {
            ::close(fd);
            return -1;
        }
    } else {
        unsigned char request[13] = {5,
                                     1,
                                     0,
                                     5,
                                     1,
                                     0,
                                     1,
                                     127,
                                     0,
                                     0,
                                     2,
                                     static_cast<unsigned char>(g_target_port >> 8),
                                     static_cast<unsigned char>(g_target_port & 0xff)};
        send_all(fd, request, sizeof request);
        // Both of the proxy's replies are read together as 12 bytes. A nonzero byte at index 3
        // fails the set-up.
        unsigned char reply[12];
        if (!recv_exactly(fd, reply, sizeof reply) || reply[3] != 0) {
            ::close(fd);
            return -1;
        }
    }
    // The mode byte goes out only after the tunnel is up. It picks what serve_target does with the
    // stream.
    send_all(fd, &mode, 1);
    return fd;
}

// gb_per_s uses 1e9-byte gigabytes. cpu_per_gb is filled only for setups with a proxy process.
struct Throughput {
    double gb_per_s = 0;
    std::optional<double> cpu_per_gb;
};

// Opens every stream before timing starts, then drives each one from its own thread. A stream that
// fails to open, or a count that differs from what was sent, yields an empty result of 0 GB/s.
Throughput bulk(const Setup& setup, Via via, int streams, std::uint64_t bytes_per_stream) {
    std::vector<int> fds;
    for (int i = 0; i < streams; ++i)
        fds.push_back(open_stream(setup, via, 'D'));
    if (std::ranges::count(fds, -1) > 0) return {};
    // Proxy CPU time is read before and after the run, so the difference covers only this
    // transfer.
    const double cpu_before = setup.pid ? cpu_seconds(setup.pid) : 0;
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    std::atomic<bool> ok{true};
    for (int fd : fds) {
        senders.emplace_back([&, fd] {
            // Data goes out in whole 1 MiB chunks, so the target's count matches only when
            // bytes_per_stream is a multiple of 1 MiB. Both callers keep this: 2 GiB is 2048
            // chunks and 256 MiB is 256.
            std::vector<char> chunk(1 << 20, 'x');
            // The raw length header comes first and is read by serve_target's 'D' mode.
            send_all(fd, &bytes_per_stream, sizeof bytes_per_stream);
            for (std::uint64_t sent = 0; sent < bytes_per_stream; sent += chunk.size())
                if (!send_all(fd, chunk.data(), chunk.size())) ok = false;
            std::uint64_t counted = 0;
            // The count arrives only after the target has read every byte through the proxy. The
            // timing therefore covers delivery, not just filling local send buffers.
            if (!recv_exactly(fd, &counted, sizeof counted) || counted != bytes_per_stream)
                ok = false;
        });
    }
    for (auto& t : senders)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = setup.pid ? cpu_seconds(setup.pid) - cpu_before : 0;
    for (int fd : fds)
        ::close(fd);
    if (!ok) return {};
    // For example, 8 streams of 256 MiB are 2147483648 bytes, or about 2.15 GB.
    const double gb = double(bytes_per_stream) * streams / 1e9;
    Throughput out{gb / seconds, std::nullopt};
    if (setup.pid) out.cpu_per_gb = cpu / gb;
    return out;
}

// Sorts a copy of the values and takes index floor(p * size), clamped to the last index. For
// example, 4 values at p = 0.5 give index 2, the third smallest, and 100 values at p = 0.99 give
// index 99, the largest. No values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

struct SetupRate {
    double per_second = 0, p50_us = 0, p99_us = 0, cpu_us_per_setup = 0;
};

// How a tunnel of the set-up figure ends. The client half-closes and waits for the far side's
// end: a proxy that passes the half-close on waits for the target, while one that drops the far
// side at the client's end of stream (tinyproxy) answers at once, so the two do not do the same
// work. When the far side ends the tunnel, every proxy has the same end to pass back.
enum class Ending { ClientHalfClose, FarSide };

// threads workers each open per_thread tunnels one after another. The latency of a set-up runs
// from the start of the connect until open_stream returns. Failed set-ups are counted and left out
// of both the latencies and the rate.
SetupRate setup_rate(const Setup& setup, Via via, int threads, int per_thread,
                     Ending ending = Ending::FarSide) {
    std::vector<std::vector<double>> latencies(threads);
    std::atomic<int> failures{0};
    const double cpu_before = setup.pid ? cpu_seconds(setup.pid) : 0;
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const auto begin = Clock::now();
                // FarSide sends 'C', so the target closes at once. ClientHalfClose sends 'E', an
                // echo that ends only after the client's half-close.
                int fd = open_stream(setup, via, ending == Ending::FarSide ? 'C' : 'E');
                const auto end = Clock::now();
                if (fd < 0) {
                    ++failures;
                    continue;
                }
                latencies[t].push_back(
                    std::chrono::duration<double, std::micro>(end - begin).count());
                // Wait until the far side has closed too: otherwise a slow teardown downstream
                // piles up open tunnels without bound.
                if (ending == Ending::ClientHalfClose) ::shutdown(fd, SHUT_WR);
                // Drains until end of stream or error, so the next set-up starts only after this
                // tunnel has ended.
                char drain[64];
                while (::recv(fd, drain, sizeof drain, 0) > 0) {
                }
                ::close(fd);
            }
        });
    }
    for (auto& w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    if (failures > 0)
        std::fprintf(stderr, "%s: %d set-ups failed\n", setup.name.c_str(), failures.load());
    const double cpu = setup.pid ? cpu_seconds(setup.pid) - cpu_before : 0;
    // The rate is successful set-ups per wall-clock second. CPU per set-up is the proxy's CPU
    // seconds times 1e6 over the successes; for example, 0.32 s over 3200 set-ups gives 100 µs.
    return {double(all.size()) / seconds, percentile(all, 0.50), percentile(all, 0.99),
            all.empty() ? 0 : cpu * 1e6 / double(all.size())};
}

struct Latencies {
    double p50_us = 0, p99_us = 0, max_us = 0;
};

Latencies latencies_of(std::vector<double> samples) {
    if (samples.empty()) return {};
    // The early return guarantees max_element has at least one sample here.
    return {percentile(samples, 0.50), percentile(samples, 0.99),
            *std::ranges::max_element(samples)};
}

// A plain error reply: a request that is not a proxy request, answered and closed by the proxy.
bool error_reply(const Setup& setup) {
    // Counts as answered if any byte arrives before the close. A proxy that closes without sending
    // anything gives false.
    int fd = connect_to("127.0.0.1", setup.port);
    if (fd < 0) return false;
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    send_all(fd, request.data(), request.size());
    char reply[16];
    const bool answered = ::recv(fd, reply, sizeof reply, 0) > 0;
    ::close(fd);
    return answered;
}

// Set-up latency of fresh tunnels and of error replies while one download through the same port
// keeps its relay busy: from a local service on the direct route, read and dropped in the kernel,
// so that neither end holds the relay up.
std::pair<Latencies, Latencies> setup_beside_download(const Setup& setup, int count) {
    // A fast local service on the direct route, as a download from a machine nearby would be.
    int download = connect_to("127.0.0.1", setup.port);
    if (download < 0) return {};
    const auto request = "CONNECT 127.0.0.1:" + std::to_string(g_local_target_port) +
                         " HTTP/1.1\r\nHost: x\r\n\r\n";
    send_all(download, request.data(), request.size());
    std::string head;
    // The head is read one byte at a time so that none of the stream's data is consumed with it.
    for (char c; head.find("\r\n\r\n") == std::string::npos && ::recv(download, &c, 1, 0) == 1;)
        head += c;
    const char mode = 'S';
    if (head.find(" 200 ") == std::string::npos || !send_all(download, &mode, 1)) {
        ::close(download);
        return {};
    }
    std::atomic<bool> stop{false};
    std::thread sink([&] {
        // The loop ends on the stop flag or when recv returns 0 or an error, which the shutdown
        // below forces.
        while (!stop && ::recv(download, nullptr, 1 << 24, MSG_TRUNC) > 0) {
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the download at full speed
    std::vector<double> tunnels, replies;
    // Each pass times one tunnel to the target in mode 'C', drained until it closes, and then one
    // error reply. Only successful attempts add samples.
    for (int i = 0; i < count; ++i) {
        auto begin = Clock::now();
        int fd = open_stream(setup, Via::Connect, 'C');
        if (fd >= 0) {
            tunnels.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            char drain[64];
            while (::recv(fd, drain, sizeof drain, 0) > 0) {
            }
            ::close(fd);
        }
        begin = Clock::now();
        if (error_reply(setup))
            replies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    // shutdown wakes the sink's blocked recv, so the join below does not wait on a download that
    // never ends.
    stop = true;
    ::shutdown(download, SHUT_RDWR);
    sink.join();
    ::close(download);
    return {latencies_of(std::move(tunnels)), latencies_of(std::move(replies))};
}

// Sends count one-byte round trips in series over a single echo tunnel and stops at the first
// failed receive. Returns p50 and p99 in µs, or {0, 0} when the tunnel cannot be opened.
std::pair<double, double> round_trip(const Setup& setup, Via via, int count) {
    int fd = open_stream(setup, via, 'E');
    if (fd < 0) return {0, 0};
    std::vector<double> samples;
    char byte = 'x';
    for (int i = 0; i < count; ++i) {
        const auto begin = Clock::now();
        send_all(fd, &byte, 1);
        if (!recv_exactly(fd, &byte, 1)) break;
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    ::close(fd);
    return {percentile(samples, 0.50), percentile(samples, 0.99)};
}

struct IdleFigures {
    double kib_per_tunnel = 0;
    long fds = 0;
    std::optional<double> cut_ms;
};

// Holds count echo tunnels open, then reads the proxy's resident memory growth per tunnel and its
// descriptor total. With cut set, it also times how long after SIGUSR1 every client socket sees
// its tunnel close.
IdleFigures idle_tunnels(const Setup& setup, Via via, int count, bool cut) {
    // Warm up allocator pools and threads so that the figure is the tunnels' own cost.
    for (int i = 0; i < 16; ++i)
        ::close(open_stream(setup, via, 'E'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = rss_kib(setup.pid);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = open_stream(setup, via, 'E');
        if (fd < 0) break;
        fds.push_back(fd);
    }
    // Leaves a pause between the last open and the memory and descriptor readings.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    IdleFigures out;
    out.kib_per_tunnel =
        double(rss_kib(setup.pid) - before) / double(std::max<std::size_t>(1, fds.size()));
    out.fds = open_fds(setup.pid);
    if (int(fds.size()) != count)
        std::fprintf(stderr, "%s: only %zu tunnels opened\n", setup.name.c_str(), fds.size());
    if (cut) {
        // Watches every client socket for input or a peer hang-up, so a close from the proxy side
        // wakes the wait.
        int ep = epoll_create1(EPOLL_CLOEXEC);
        for (int fd : fds) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        std::size_t closed = 0;
        const auto start = Clock::now();
        ::kill(setup.pid, SIGUSR1);
        std::vector<epoll_event> events(1024);
        while (closed < fds.size()) {
            // A 10-second timeout or an error ends the wait, and cut_ms then stays empty.
            int n = epoll_wait(ep, events.data(), int(events.size()), 10000);
            if (n <= 0) break;
            for (int i = 0; i < n; ++i) {
                char buffer[64];
                // A non-blocking recv that returns 0 or an error marks the socket closed. It is
                // removed from the epoll set so that it is not counted twice.
                if (::recv(events[i].data.fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
                    ++closed;
                }
            }
        }
        if (closed == fds.size())
            out.cut_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ::close(ep);
    }
    for (int fd : fds)
        ::close(fd);
    return out;
}

// ---------------------------------------------------------------- the table

std::string cell(std::optional<double> v, int decimals = 2) {
    // An empty value prints "n/a". Otherwise it is printed with the given number of decimals via
    // %.*f.
    if (!v) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, *v);
    return text;
}

void row(const std::string& figure, const std::vector<std::string>& cells) {
    // The figure name is left-aligned in 46 columns and each cell right-aligned in 14, so the rows
    // line up under the header row.
    std::printf("%-46s", figure.c_str());
    for (const auto& c : cells)
        std::printf("%14s", c.c_str());
    std::printf("\n");
}

int run_all(const char* self) {
    (void)qm::raise_open_file_limit();
    const auto upstream_port = qm::testing::free_port();
    g_target_port = qm::testing::free_port("127.0.0.2");
    g_local_target_port = qm::testing::free_port();
    // The peers process is this same binary started with --peers. Measurements begin only once
    // both of its ports accept connections.
    qm::testing::ChildProcess peers({.argv = {self, "--peers", std::to_string(upstream_port),
                                              std::to_string(g_target_port),
                                              std::to_string(g_local_target_port)}});
    qm::testing::wait_for_port("127.0.0.1", upstream_port);
    qm::testing::wait_for_port("127.0.0.2", g_target_port);

    const auto forwarder_port = qm::testing::free_port();
    qm::testing::ChildProcess forwarder(
        {.argv = {self, "--forwarder", std::to_string(forwarder_port),
                  std::to_string(upstream_port)}});
    qm::testing::wait_for_port("127.0.0.1", forwarder_port);

    // The same forwarder on one context, for the figures beside a busy tunnel.
    const auto single_port = qm::testing::free_port();
    // A second forwarder with one io thread. Only the busy group uses it.
    qm::testing::ChildProcess single_forwarder(
        {.argv = {self, "--forwarder", std::to_string(single_port), std::to_string(upstream_port)},
         .env = {{"QM_BENCH_IO_THREADS", "1"}}});
    qm::testing::wait_for_port("127.0.0.1", single_port);

    qm::testing::Tinyproxy tinyproxy(
        {.config = {"MaxClients 4096", "Timeout 600", "LogLevel Error",
                    "Upstream http 127.0.0.1:" + std::to_string(upstream_port)}});

    // Only ours gets SOCKS5 figures. direct has pid 0, so no CPU is read for it. upstream only
    // uses the peers' pid, so its CPU includes the target server.
    const Setup ours{"ours", forwarder_port, forwarder.pid(), true};
    const Setup direct{"direct", g_target_port, 0, false};
    const Setup tiny{"tinyproxy", tinyproxy.port(), tinyproxy.pid(), false};
    // The fast upstream alone: the ceiling of any chain through it.
    const Setup upstream_only{"upstream only", upstream_port, peers.pid(), false};
    const Setup* setups[] = {&ours, &direct, &tiny, &upstream_only};
    // Setups with a process go through CONNECT. The direct path, with pid 0, connects to the
    // target itself.
    auto via_connect = [](const Setup& s) { return s.pid ? Via::Connect : Via::Direct; };

    std::printf(
        "Forwarder benchmark on loopback: client -> proxy -> fast upstream CONNECT proxy -> "
        "target.\nEach figure is the median of %d rounds that take the setups in turn; "
        "\"upstream only\" is the fast upstream alone\n(the ceiling of any chain through it; "
        "its CPU includes the target server). The forwarder runs on %s io threads (one context "
        "each unless QM_BENCH_SHARED_CONTEXT).\n",
        kRounds, std::getenv("QM_BENCH_IO_THREADS") ? std::getenv("QM_BENCH_IO_THREADS") : "4");
    row("figure", {"ours", "direct", "tinyproxy", "upstream only"});

    // QM_BENCH_ONLY=rtt|setup|bulk|idle|busy runs one group of figures (for quick comparisons).
    const std::string only = std::getenv("QM_BENCH_ONLY") ? std::getenv("QM_BENCH_ONLY") : "";
    // An empty QM_BENCH_ONLY runs every group. A name that matches no group runs none.
    auto wanted = [&](const char* group) { return only.empty() || only == group; };
    constexpr std::size_t kSetups = 4;
    using Samples = std::array<std::vector<double>, kSetups>;
    // Gives each column the median over the rounds. It prints "n/a" where the mask hides the
    // column or no sample was kept, for instance when every round lacked a CPU figure.
    auto medians = [](const Samples& samples, int decimals, std::array<bool, kSetups> shown) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < kSetups; ++i)
            out.push_back(shown[i] && !samples[i].empty()
                              ? cell(percentile(samples[i], 0.5), decimals)
                              : "n/a");
        return out;
    };
    // proxies hides the direct column, which has no process to measure. ours_only shows only the
    // first column.
    const std::array<bool, kSetups> all{true, true, true, true}, proxies{true, false, true, true},
        ours_only{true, false, false, false};

    if (wanted("bulk")) {
        Samples gbps1, cpu1, gbps8, cpu8;
        // Rounds take the setups in turn, so slow drift in the machine affects every column alike.
        for (int round = 0; round < kRounds; ++round) {
            for (std::size_t i = 0; i < kSetups; ++i) {
                // 1 stream of 2 GiB and 8 streams of 256 MiB each, so both runs move 2 GiB in
                // total.
                auto one = bulk(*setups[i], via_connect(*setups[i]), 1, 2ull << 30);
                // A failed run still adds 0 GB/s to the samples, while its CPU figure is absent
                // and is not added.
                gbps1[i].push_back(one.gb_per_s);
                if (one.cpu_per_gb) cpu1[i].push_back(*one.cpu_per_gb);
                auto eight = bulk(*setups[i], via_connect(*setups[i]), 8, 256ull << 20);
                gbps8[i].push_back(eight.gb_per_s);
                if (eight.cpu_per_gb) cpu8[i].push_back(*eight.cpu_per_gb);
            }
        }
        row("1. bulk, 1 stream via CONNECT (GB/s)", medians(gbps1, 2, all));
        row("   proxy CPU seconds per GB, 1 stream", medians(cpu1, 2, proxies));
        row("1. bulk, 8 streams via CONNECT (GB/s total)", medians(gbps8, 2, all));
        row("   proxy CPU seconds per GB, 8 streams", medians(cpu8, 2, proxies));
    }
    // QM_BENCH_CLIENTS changes the numbers of clients opening tunnels at once (1 and 32).
    std::vector<int> client_counts{1, 32};
    // The variable replaces both defaults with one count of at least 1.
    if (const char* wanted_clients = std::getenv("QM_BENCH_CLIENTS"))
        client_counts = {std::max(1, std::atoi(wanted_clients))};
    for (const int clients : client_counts) {
        // Leaving the loop at once skips the whole set-up group when it was not asked for.
        if (!wanted("setup")) break;
        Samples rate, half_close_rate, p50, p99, cpu, socks_rate, socks_p50, socks_p99, socks_cpu;
        for (int round = 0; round < kRounds; ++round) {
            for (std::size_t i = 0; i < kSetups; ++i) {
                // Each client opens 3200 / clients tunnels: 1 client opens 3200, and 32 clients
                // open 100 each. A count that does not divide 3200, such as 7, gives 457 each, or
                // 3199 in total.
                auto h = setup_rate(*setups[i], via_connect(*setups[i]), clients, 3200 / clients,
                                    Ending::ClientHalfClose);
                half_close_rate[i].push_back(h.per_second);
                auto r = setup_rate(*setups[i], via_connect(*setups[i]), clients, 3200 / clients);
                rate[i].push_back(r.per_second);
                p50[i].push_back(r.p50_us);
                p99[i].push_back(r.p99_us);
                cpu[i].push_back(r.cpu_us_per_setup);
                // Setups without the socks5 flag stop here, so their SOCKS5 samples stay empty and
                // print as n/a.
                if (!setups[i]->socks5) continue;
                auto s5 = setup_rate(*setups[i], Via::Socks5, clients, 3200 / clients);
                socks_rate[i].push_back(s5.per_second);
                socks_p50[i].push_back(s5.p50_us);
                socks_p99[i].push_back(s5.p99_us);
                socks_cpu[i].push_back(s5.cpu_us_per_setup);
            }
        }
        row("2. CONNECT tunnels opened+closed per s (" + std::to_string(clients) + ")",
            medians(rate, 0, all));
        row("   the same, client half-closes first", medians(half_close_rate, 0, all));
        row("   connect to success reply p50 (us)", medians(p50, 1, all));
        row("   connect to success reply p99 (us)", medians(p99, 1, all));
        row("   proxy CPU per set-up (us)", medians(cpu, 1, proxies));
        row("2. SOCKS5 tunnels opened+closed per s (" + std::to_string(clients) + ")",
            medians(socks_rate, 0, ours_only));
        row("   connect to success reply p50 (us)", medians(socks_p50, 1, ours_only));
        row("   connect to success reply p99 (us)", medians(socks_p99, 1, ours_only));
        row("   proxy CPU per set-up (us)", medians(socks_cpu, 1, ours_only));
    }
    if (wanted("busy")) {
        const Setup single{"ours, one context", single_port, single_forwarder.pid(), true};
        // Runs the one-context forwarder and the default one in turn, each with its own rows.
        for (const Setup* s : {&single, &ours}) {
            Samples t50, t99, tmax, r50, r99, rmax; // only the first column is used
            for (int round = 0; round < kRounds; ++round) {
                // 400 tunnels and 400 error replies per round while the download runs.
                auto [tunnels, replies] = setup_beside_download(*s, 400);
                t50[0].push_back(tunnels.p50_us);
                t99[0].push_back(tunnels.p99_us);
                tmax[0].push_back(tunnels.max_us);
                r50[0].push_back(replies.p50_us);
                r99[0].push_back(replies.p99_us);
                rmax[0].push_back(replies.max_us);
            }
            const std::string contexts =
                s == &single ? "1 context"
                             : std::string(std::getenv("QM_BENCH_IO_THREADS")
                                               ? std::getenv("QM_BENCH_IO_THREADS")
                                               : "4") +
                                   " contexts";
            row("6. beside a download, " + contexts + ": tunnel p50 (us)", medians(t50, 0, ours_only));
            // These cells show the median over the rounds of each round's p99 and of each round's
            // maximum.
            row("   tunnel set-up p99 / max (us)",
                {cell(percentile(t99[0], 0.5), 0) + " / " + cell(percentile(tmax[0], 0.5), 0), "n/a",
                 "n/a", "n/a"});
            row("   error reply p50 (us)", medians(r50, 0, ours_only));
            row("   error reply p99 / max (us)",
                {cell(percentile(r99[0], 0.5), 0) + " / " + cell(percentile(rmax[0], 0.5), 0), "n/a",
                 "n/a", "n/a"});
        }
    }
    if (wanted("rtt")) {
        Samples p50, p99;
        for (int round = 0; round < kRounds; ++round) {
            for (std::size_t i = 0; i < kSetups; ++i) {
                auto [a50, a99] = round_trip(*setups[i], via_connect(*setups[i]), 5000);
                p50[i].push_back(a50);
                p99[i].push_back(a99);
            }
        }
        row("3. 1-byte round trip in a tunnel p50 (us)", medians(p50, 1, all));
        row("   1-byte round trip in a tunnel p99 (us)", medians(p99, 1, all));
    }
    if (wanted("idle")) {
        // Only our forwarder is cut, because SIGUSR1 switches the upstream only in the forwarder
        // process. The other proxy gets no cut figure.
        auto ours_idle = idle_tunnels(ours, Via::Connect, 1024, true);
        auto tiny_idle = idle_tunnels(tiny, Via::Connect, 1024, false);
        row("4. resident memory per idle tunnel (KiB)",
            {cell(ours_idle.kib_per_tunnel, 1), "n/a", cell(tiny_idle.kib_per_tunnel, 1), "n/a"});
        row("   descriptors in use with 1024 tunnels",
            {std::to_string(ours_idle.fds), "n/a", std::to_string(tiny_idle.fds), "n/a"});
        row("5. set_upstream to 1024 tunnels closed (ms)",
            {cell(ours_idle.cut_ms, 1), "n/a", "n/a", "n/a"});
    }
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Writes to a closed socket then return an error instead of killing the process. The helper
    // processes started from this binary get the same setting.
    std::signal(SIGPIPE, SIG_IGN);
    // Exact argument counts select the two helper modes. Anything else runs the whole benchmark.
    if (argc == 5 && std::string(argv[1]) == "--peers")
        return run_peers(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]));
    if (argc == 4 && std::string(argv[1]) == "--forwarder")
        return run_forwarder(std::stoi(argv[2]), std::stoi(argv[3]));
    // The binary's own path is read from /proc/self/exe, so the helpers start as this same program
    // however it was invoked.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    return run_all(self.c_str());
}
