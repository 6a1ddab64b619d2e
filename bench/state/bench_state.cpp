// The application state at scale, against the fake service on loopback with 500 keys, an
// upstream and an IP echo of its own, on a runtime as start-up builds it. Prints each figure
// beside its floor:
//   open_ports for 500 keys not running, until every port has its upstream
//     floor: binding and listening on 500 ports bare
//   one monitor pass over 500 running keys with nothing due
//     floor: 500 ForwarderHandle::stats() calls
//   emit_status_changed with 500 cached keys (choosing the tray key copies the list)
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_service.hpp"
#include "monitor/monitor.hpp"
#include "peers/connect_proxy.hpp"
#include "peers/origin_server.hpp"
#include "peers/temp_dir.hpp"
#include "state/app_state.hpp"
#include "state_fakes.hpp"
#include "sysproxy/file_settings_store.hpp"
#include "sysproxy/windows_system_proxy.hpp"

using namespace qm;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kKeys = 500;

double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

template <class T> T run(Runtime& rt, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

// Bind and listen on `count` loopback ports from `first`, as bare sockets, then close them.
double bare_bind_ms(std::uint16_t first, int count) {
    std::vector<int> fds;
    const auto start = Steady::now();
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(first + i));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::listen(fd, 1024);
        fds.push_back(fd);
    }
    const double took = ms_since(start);
    for (int fd : fds)
        ::close(fd);
    return took;
}

} // namespace

int main() {
    testing::ConnectProxy upstream;
    testing::OriginServer echo("127.0.0.2", [](const testing::OriginRequest& r) {
        return testing::OriginResponse{.content_type = "application/json",
                                       .body = R"({"ip":")" + r.peer_ip + R"("})"};
    });
    testing::FakeAccount account = testing::FakeAccount::seeded();
    account.keys.clear();
    for (int i = 1; i <= kKeys; ++i)
        account.keys.push_back({i, "PK-BENCH-" + std::to_string(i), "NORMAL", true,
                                "2099-01-01T00:00:00.000Z", "", upstream.authority(), "", 0});
    testing::FakeService fake(account);
    testing::TempDir dir;

    auto runtime = Runtime::create();
    auto api =
        *ApiClient::create(fake.base_url(), std::make_shared<MemoryCredentialStore>(), "bench");
    api->set_ip_echo_sources({echo.url("/echo")});
    auto [access, refresh] = fake.issue_tokens();
    (void)api->set_credentials(StoredCredentials::Session{access, refresh});
    auto store = std::make_shared<FileSettingsStore>(dir.path() / "store.json");
    Settings settings = Settings::defaults();
    settings.port_start = 24000;
    auto state = AppState::create(
        {.data_dir = dir.path() / "data",
         .log_dir = dir.path() / "logs",
         .version = "bench",
         .api = api,
         .proxy_control = std::make_shared<WindowsSystemProxy>(dir.path() / "data", store),
         .settings = settings,
         .runtime = runtime,
         .events = std::make_shared<testing::RecordingUiEvents>(),
         .notifier = std::make_shared<testing::RecordingNotifier>(),
         .arming = std::make_shared<testing::RecordingArming>()});
    state->set_tray_view(std::make_shared<testing::RecordingTray>());
    if (!run(*runtime, state->refresh_keys())) {
        std::fprintf(stderr, "key list refresh failed\n");
        return 1;
    }
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= kKeys; ++i)
        ids.push_back(i);

    // (1) open_ports, and its floor on the ports it chose (after it closed them again).
    auto start = Steady::now();
    auto opened = run(*runtime, state->open_ports(ids, std::nullopt));
    const double open_ms = ms_since(start);
    if (!opened || opened->opened.size() != kKeys) {
        std::fprintf(stderr, "open_ports failed: %s\n",
                     opened ? "not every key opened" : opened.error().message.c_str());
        return 1;
    }
    std::size_t with_upstream = 0;
    for (auto id : ids)
        if (state->key_status(id).upstream) ++with_upstream;
    const std::uint16_t first_port = opened->start;

    // (2) one monitor pass with nothing due, and its floor.
    constexpr int kPasses = 200;
    start = Steady::now();
    for (int i = 1; i <= kPasses; ++i)
        run(*runtime,
            [](std::shared_ptr<AppState> s, std::uint64_t n) -> boost::asio::awaitable<int> {
                co_await monitor_pass(s, n, s->now());
                co_return 0;
            }(state, static_cast<std::uint64_t>(i * 7 + 1))); // never a multiple of 30 or 300
    const double pass_ms = ms_since(start) / kPasses;
    start = Steady::now();
    std::uint64_t sink = 0;
    for (int round = 0; round < kPasses; ++round) {
        auto running = state->lock_running();
        for (auto& [id, key] : *running)
            sink += key.forwarder.stats().total_connections;
    }
    const double stats_ms = ms_since(start) / kPasses;

    // (3) emit_status_changed with 500 cached keys.
    constexpr int kEmits = 2000;
    start = Steady::now();
    for (int i = 0; i < kEmits; ++i)
        state->emit_status_changed(ids[static_cast<std::size_t>(i % kKeys)]);
    const double emit_ms = ms_since(start) / kEmits;

    run(*runtime, [](std::shared_ptr<AppState> s) -> boost::asio::awaitable<int> {
        co_await s->logout();
        co_return 0;
    }(state));
    const double bare_ms = bare_bind_ms(first_port, kKeys);

    std::printf("%-58s %10s %12s\n", "figure (500 keys)", "ms", "floor ms");
    std::printf("%-58s %10.1f %12.1f\n", "open_ports, until every port has its upstream", open_ms,
                bare_ms);
    std::printf("%-58s %10.3f %12.3f\n", "monitor pass, nothing due", pass_ms, stats_ms);
    std::printf("%-58s %10.4f %12s\n", "emit_status_changed", emit_ms, "-");
    std::printf("ports with an upstream after open_ports: %zu of %d\n", with_upstream, kKeys);
    if (sink == 1) std::printf("\n"); // keeps the stats reads from being optimised away
    runtime->stop();
    return 0;
}
