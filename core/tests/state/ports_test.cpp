/*
 * Tests how the state plans and opens blocks of local ports for keys. Planning drops unknown,
 * repeated and expired keys. It places the rest on consecutive ports and avoids ports remembered
 * for other keys or held by other programs. Opening binds forwarders, stores each key's port in
 * the settings file, moves running keys (through a temporary port when two trade places) and
 * carries the system proxy along. The fixture signs in first, then points `port_start` at a free
 * block. Every expected port is therefore written relative to `base`.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ports_support.hpp"
#include "support.hpp"

namespace qm {
namespace {
using test::HeldPort;
using test::key_item;

// Each test gets its own block of ports and a clock set to the real time, so expiry dates are
// judged against the present.
class Ports : public test::StateFixture {
protected:
    // Twelve free ports cover the highest offset used below (base + 8). Setting `port_start` to
    // `base` makes every plan without a given start search from `base`. The clock is set after
    // sign-in so the key dates compare with now: 2020 is past, 2099 is future.
    void SetUp() override {
        StateFixture::SetUp();
        sign_in();
        base = test::free_block(12);
        state->lock_settings()->port_start = base;
        clock->set(SystemClock::instance().now());
    }
    // With no start, `plan_ports` searches upward from `port_start`. With a start, it checks only
    // that block.
    Result<PortPlan, AppError> plan(std::vector<std::int64_t> ids,
                                    std::optional<std::uint16_t> start = std::nullopt) {
        return state->plan_ports(ids, start);
    }
    std::uint16_t base = 0;
};

TEST_F(Ports, PlanSkipsAndOrders) {
    KeyItem noted = key_item(7);
    noted.note = "Máy in";
    set_keys({key_item(5), key_item(6, "NORMAL", "2020-01-01T00:00:00Z"),
              key_item(8, "NORMAL", std::nullopt, false), key_item(10, "VIP", "soon"), noted,
              key_item(11)});
    // The repeated 5 gets one port. Of the six ids, only 5 and 10 are placed, so two ports are
    // needed.
    auto p = plan({5, 5, 9, 6, 8, 10});
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->start, base);
    // `end` is the last port used, not one past it: two keys from `base` end at `base + 1`.
    EXPECT_EQ(p->end, base + 1);
    EXPECT_EQ(p->assignments,
              (std::vector<PortAssignment>{
                  {5, base, std::nullopt, false},
                  {10, static_cast<std::uint16_t>(base + 1), std::nullopt, false}}));
    // Skipped keys keep the order they were asked in. The unknown 9 comes first, then 6 and 8,
    // which are given the same expiry message.
    EXPECT_EQ(p->skipped,
              (std::vector<SkippedKey>{
                  {9, "Không tìm thấy key"}, {6, "Key đã hết hạn"}, {8, "Key đã hết hạn"}}));

    // A port remembered by a key that was not asked for: a given start fails on it with the
    // holder's label, and the search steps past it.
    state->lock_settings()->ports = {{"7", static_cast<std::uint16_t>(base + 1)},
                                     {"11", static_cast<std::uint16_t>(base + 4)}};
    // Starting at `base`, the pair needs `base` and `base + 1`, and key 7 remembers `base + 1`.
    // Its note is shown as the holder's label.
    EXPECT_EQ(
        plan({5, 10}, base).error(),
        AppError("port", "Cổng {} đang dành cho Máy in. Hãy chọn cổng bắt đầu khác.", base + 1));
    // From `base + 3` the pair needs `base + 4`, remembered by key 11. Key 11 has no note, so it
    // is labelled by its id.
    EXPECT_EQ(plan({5, 10}, static_cast<std::uint16_t>(base + 3)).error().message,
              fmt::format("Cổng {} đang dành cho Key #11. Hãy chọn cổng bắt đầu khác.", base + 4));
    // Without a start, the block `base`..`base + 1` is rejected, and `base + 2`..`base + 3` is the
    // first block that clears both remembered ports.
    EXPECT_EQ(plan({5, 10})->start, base + 2);
    // The expired key 6 takes no port, so the result is the same as for two keys.
    EXPECT_EQ(plan({5, 10, 6})->start, base + 2);

    // A listening socket on `base + 5` stands in for another program's port.
    HeldPort other(base + 5);
    EXPECT_EQ(plan({5}, static_cast<std::uint16_t>(base + 5)).error(),
              AppError("port", "Cổng {} đang bị ứng dụng khác dùng. Hãy chọn cổng bắt đầu khác.",
                       base + 5));
}

TEST_F(Ports, PlanLimits) {
    set_keys({key_item(1), key_item(2), key_item(3)});
    // Three ports from 65534 would need 65536, past the top.
    EXPECT_EQ(plan({1, 2, 3}, 65534).error(),
              AppError("port", "Dải 3 cổng phải nằm trong 1024–65535."));
    EXPECT_EQ(plan({1}, 1023).error(), AppError("port", "Dải 1 cổng phải nằm trong 1024–65535."));
    EXPECT_EQ(plan({9}).error(), AppError("port", "Không có key nào còn hạn để bật cổng."));
    EXPECT_EQ(plan({}).error(), AppError("port", "Không có key nào còn hạn để bật cổng."));
    // Near the top, the search runs out of room.
    state->lock_settings()->port_start = 65535;
    // Port 65535 leaves no room for two ports. The search fails with its own message rather than
    // the range message.
    auto top = plan({1, 2});
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error(), AppError("port", "Không còn dải 2 cổng trống liên tiếp."));
}

TEST_F(Ports, OpenThreeKeysThenSwapTwoRunningOnes) {
    set_keys({key_item(1), key_item(2), key_item(3)});
    // Keys 1..3 of the cache are served by the fake through their proxy keys.
    fake.with_account([](testing::FakeAccount& a) {
        a.keys.clear();
        for (int id = 1; id <= 3; ++id)
            a.keys.push_back({id, "pk_" + std::to_string(id) + "_abcdefghijklmnop", "NORMAL", true,
                              "2099-01-01T00:00:00Z", "", "127.0.0.1:9", "", 0});
    });
    test::LogCapture log;
    // No start is given, so the three keys fill `base`..`base + 2` in the order asked.
    auto opened = run(state->open_ports({1, 2, 3}, std::nullopt));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->opened, (std::vector<OpenedPort>{{1, base},
                                                       {2, static_cast<std::uint16_t>(base + 1)},
                                                       {3, static_cast<std::uint16_t>(base + 2)}}));
    EXPECT_TRUE(opened->failed.empty());
    // The ports are written to disk, keyed by the decimal text of each id, as a fresh
    // `Settings::load` reads them back.
    EXPECT_EQ(Settings::load(state->data_dir).ports,
              (std::map<std::string, std::uint16_t>{{"1", base},
                                                    {"2", static_cast<std::uint16_t>(base + 1)},
                                                    {"3", static_cast<std::uint16_t>(base + 2)}}));
    EXPECT_TRUE(log.has(fmt::format("opened ports {}–{} for 3 keys", base, base + 2)));

    // Reversed order from the same start: 2 and 1 trade ports through a temporary one, 3 stays.
    {
        auto r = state->lock_running();
        find_running_key(*r, 1)->upstream = "127.0.0.1:9";
    }
    ProxyInfo up;
    up.proxy = "127.0.0.1:4321";
    state->update_upstream(2, up, std::nullopt);
    // Keys 2 and 1 want each other's ports. The log below shows key 2 landing on `base`, and key 3
    // asks again for the port it already has.
    auto swapped = run(state->open_ports({2, 1, 3}, base));
    ASSERT_TRUE(swapped) << swapped.error().message;
    EXPECT_EQ(swapped->opened,
              (std::vector<OpenedPort>{{2, base},
                                       {1, static_cast<std::uint16_t>(base + 1)},
                                       {3, static_cast<std::uint16_t>(base + 2)}}));
    EXPECT_TRUE(swapped->failed.empty());
    EXPECT_EQ(state->settings().port_for(2), base);
    EXPECT_EQ(state->settings().port_for(1), base + 1);
    EXPECT_TRUE(log.has(fmt::format("key 2 moved to port {}", base)));
    {
        auto r = state->lock_running();
        // The moved forwarder keeps its upstream.
        EXPECT_EQ(find_running_key(*r, 2)->forwarder.upstream(), (HostPort{"127.0.0.1", 4321}));
    }
    // Only running keys give a line, each once, in the order asked. The repeated 3 and the unknown
    // 4 add nothing.
    EXPECT_EQ(state->port_lines({3, 3, 4, 1}),
              (std::vector<std::string>{fmt::format("127.0.0.1:{}", base + 2),
                                        fmt::format("127.0.0.1:{}", base + 1)}));
}

TEST_F(Ports, TheSystemProxyFollowsAMovedKey) {
    fake.with_account([](testing::FakeAccount& a) {
        for (auto& k : a.keys)
            k.current_proxy = "127.0.0.1:9";
    });
    ASSERT_TRUE(run(state->refresh_keys()));
    // The system proxy is turned on for key 1 before the key moves.
    ASSERT_TRUE(run(state->enable_system_proxy(1)));
    const std::uint16_t target = static_cast<std::uint16_t>(base + 6);
    auto moved = run(state->open_ports({1}, target));
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->opened, (std::vector<OpenedPort>{{1, target}}));
    // The stored proxy server value now names the new port, so moving a key also rewrites the
    // system proxy setting.
    EXPECT_EQ(store->value(kProxyServer),
              RegistryValue::string(fmt::format("127.0.0.1:{}", target)));
}

TEST_F(Ports, AFailedConnectIsBothFailedAndOpened) {
    ASSERT_TRUE(run(state->refresh_keys()));
    fake.script("GET", "/client/proxy/current",
                testing::FakeReply::json(500, Json{{"message", "Lỗi máy chủ"}}));
    // The proxy lookup fails with a 500 error, yet the port is bound anyway. Key 1 shows up both
    // as failed and as opened on `base`.
    auto opened = run(state->open_ports({1}, std::nullopt));
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->failed.size(), 1u);
    EXPECT_EQ(opened->failed[0].key_id, 1);
    EXPECT_EQ(opened->opened, (std::vector<OpenedPort>{{1, base}}));
}

TEST_F(Ports, AHeldPlannedPortFailsTheWholeOperation) {
    ASSERT_TRUE(run(state->refresh_keys()));
    HeldPort other(base + 8);
    // The plan covers `base + 7` and `base + 8`. The held `base + 8` makes the whole call fail
    // before any key is left running.
    auto opened = run(state->open_ports({1, 2}, static_cast<std::uint16_t>(base + 7)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(
        opened.error().message,
        fmt::format("Cổng {} đang bị ứng dụng khác dùng. Hãy chọn cổng bắt đầu khác.", base + 8));
    EXPECT_TRUE(state->running_key_ids().empty());
    // `base + 7` can be bound again, so nothing from the failed attempt stays bound.
    EXPECT_TRUE(test::port_is_free(static_cast<std::uint16_t>(base + 7)));
}

// Another program takes a port the moment one of our keys lets it go, before the key planned
// for it can bind: that key fails with the port's message and goes back to its own port.
TEST_F(Ports, ALateBindingThatFailsPutsTheKeyBackOnItsPort) {
    set_keys({key_item(1), key_item(2)});
    const auto p = base, q = static_cast<std::uint16_t>(base + 5);
    // Builds running keys directly, without `open_ports`, each with its own forwarder bound on one
    // port and a distinct `instance` value.
    auto place = [&](std::int64_t id, const ForwarderExecutors& executors, std::uint16_t port) {
        auto bound = bind_forwarder(executors, port, port);
        ASSERT_TRUE(bound) << port;
        auto running = state->lock_running();
        auto [it, added] =
            running->emplace(id, RunningKey("pk_" + std::to_string(id) + "_abcdefghijklmnop",
                                            KeyType::NORMAL, std::move(*bound)));
        ASSERT_TRUE(added);
        it->second.instance = 2'000'000 + static_cast<std::uint64_t>(id);
    };
    place(1, runtime->forwarder_executors(), p);
    place(2, runtime->forwarder_executors(), q);
    // A second descriptor of key 1's listening socket, without address reuse, keeps port p taken
    // once key 1 moves away, as another program grabbing it at that moment would.
    int other = -1;
    // Finds key 1's listening socket among this process's own descriptors.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t size = sizeof listening;
        // `getsockname` fails on descriptors that are not sockets. The rest of the test keeps only
        // an IPv4 socket on `p` that is listening.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            addr.sin_family == AF_INET && ntohs(addr.sin_port) == p &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
            // The duplicate refers to the same socket, so `p` stays bound while this descriptor is
            // open, even after key 1 closes its own.
            other = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            // Without address reuse the socket keeps its port after key 1 shuts it down.
            const int off = 0;
            ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
            break;
        }
    }
    ASSERT_GE(other, 0) << "key 1's listener on " << p;

    // Key 2 is planned on key 1's port, key 1 on the next one.
    auto opened = run(state->open_ports({2, 1}, p));
    ::close(other);
    // `other` is closed before any assert can return early, so the port is let go whatever the
    // outcome.
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->failed,
              (std::vector<FailedKey>{{2, fmt::format("Không mở được cổng {}.", p)}}));
    EXPECT_EQ(state->running_port(1), p + 1);
    EXPECT_EQ(state->running_port(2), q); // back on its own port
    EXPECT_EQ(state->settings().port_for(1), p + 1);
    // Key 2's port was never stored by `place`, and its failed move stores none either.
    EXPECT_EQ(state->settings().port_for(2), std::nullopt);
}

} // namespace
} // namespace qm
