// LocalApi over a real AppState: port rules, the token's life, and the server started, stopped and
// moved by apply, with the real server on loopback ports.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/api_client.hpp"
#include "fake_backend.hpp"
#include "fake_service.hpp"
#include "keystore/keychain_store.hpp"
#include "localapi/local_api.hpp"
#include "peers/keyring_daemon.hpp"
#include "peers/temp_dir.hpp"
#include "state/app_state.hpp"
#include "state_fakes.hpp"
#include "sysproxy/file_settings_store.hpp"
#include "sysproxy/windows_system_proxy.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// A listener another program could hold, on a port of our choice (0: any).
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
        socklen_t size = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

// A store whose every read and write fails, as a keychain that does not answer.
class FailingSecretStore final : public SecretStore {
public:
    Result<std::optional<std::string>, KeystoreError> get() override { return unexpected(KeystoreError{"no service"}); }
    Result<void, KeystoreError> set(const std::string&) override { return unexpected(KeystoreError{"no service"}); }
};

// The memory store whose writes wait until the test lets them through, as a keychain does while
// its prompt for a new keyring waits for the person. Writes waiting together then land latest
// first: nothing promises their order.
class GatedSecretStore final : public SecretStore {
public:
    Result<std::optional<std::string>, KeystoreError> get() override { return inner_.get(); }
    Result<void, KeystoreError> set(const std::string& secret) override {
        std::unique_lock lock(mutex_);
        const int ticket = writes_++;
        waiting_.insert(ticket);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ && *waiting_.rbegin() == ticket; });
        auto saved = inner_.set(secret);
        waiting_.erase(ticket);
        changed_.notify_all();
        return saved;
    }
    // Whether `count` writes have begun within a minute.
    bool writes_begun(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return writes_ >= count; });
    }
    int writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    MemorySecretStore inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int writes_ = 0;
    std::set<int> waiting_;
    bool open_ = false;
};

// Whether the thread `tid` of this process sleeps: waits for a lock, or inside the gated write.
bool asleep(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

std::string http_get(std::uint16_t port, const std::string& path, const std::string& token) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return "";
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request), ec);
    std::string reply;
    char buffer[4096];
    for (;;) {
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        reply.append(buffer, n);
        if (ec) break;
    }
    return reply;
}

class LocalApiControl : public ::testing::Test {
protected:
    LocalApiControl() {
        runtime = Runtime::create({.task_threads = 2, .blocking_threads = 1, .connection_contexts = 1});
        auto store = std::make_shared<FileSettingsStore>(dir.path() / "internet-settings.json");
        auto proxy = std::make_shared<WindowsSystemProxy>(dir.path() / "data", store);
        auto api = *ApiClient::create(fake.base_url(), std::make_shared<MemoryCredentialStore>(), "1.2.3");
        state = AppState::create({.data_dir = dir.path() / "data",
                                  .log_dir = dir.path() / "logs",
                                  .version = "1.2.3",
                                  .api = api,
                                  .proxy_control = proxy,
                                  .runtime = runtime,
                                  .events = std::make_shared<testing::RecordingUiEvents>(),
                                  .notifier = std::make_shared<testing::RecordingNotifier>()});
    }
    ~LocalApiControl() override {
        local.reset();
        state.reset();
        runtime->stop();
    }

    std::unique_ptr<LocalApi> make_api(std::shared_ptr<SecretStore> store = std::make_shared<MemorySecretStore>(),
                                       std::chrono::milliseconds stop_wait = 3s) {
        return std::make_unique<LocalApi>(
            std::move(store), runtime->executor(),
            [this](const std::shared_ptr<AppState>&) { return backend; }, localapi::ServerLimits{}, stop_wait);
    }

    void configure(bool enabled, std::uint16_t port, bool purchases = false) {
        auto settings = state->lock_settings();
        settings->local_api_enabled = enabled;
        settings->local_api_port = port;
        settings->local_api_allow_purchase = purchases;
    }

    template <class T> T run(asio::awaitable<T> task) {
        return asio::co_spawn(runtime->executor(), std::move(task), asio::use_future).get();
    }
    void apply() { run(local->apply(state)); }
    LocalApiInfo info() { return run(local->info(state)); }

    testing::TempDir dir;
    testing::FakeService fake;
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<AppState> state;
    std::shared_ptr<qm::testing::FakeBackend> backend = std::make_shared<qm::testing::FakeBackend>();
    std::unique_ptr<LocalApi> local;
};

TEST(LocalApiPorts, ValidateApiPort) {
    const struct {
        std::uint16_t port, port_start;
        std::optional<std::string> message;
    } cases[] = {
        {1023, 21001, "Cổng API phải trong khoảng 1024–65535."},
        {0, 21001, "Cổng API phải trong khoảng 1024–65535."},
        {1024, 21001, std::nullopt},
        {21000, 21001, std::nullopt},
        {22001, 21001, std::nullopt},
        {21001, 21001, "Cổng 21001 nằm trong dải cổng của key (21001–22000). Hãy chọn cổng khác."},
        {22000, 21001, "Cổng 22000 nằm trong dải cổng của key (21001–22000). Hãy chọn cổng khác."},
        {64600, 64600, "Cổng 64600 nằm trong dải cổng của key (64600–65535). Hãy chọn cổng khác."},
        {65535, 64600, "Cổng 65535 nằm trong dải cổng của key (64600–65535). Hãy chọn cổng khác."},
        {64599, 64600, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(localapi::validate_api_port(c.port, c.port_start), c.message) << c.port << " / " << c.port_start;
}

TEST(LocalApiPorts, BindFailureMessage) {
    const struct {
        std::error_code error;
        std::optional<std::uint16_t> suggestion;
        std::string message;
    } cases[] = {
        {std::make_error_code(std::errc::address_in_use), 19000,
         "Cổng 21000 đang bị ứng dụng khác dùng. Hãy chọn cổng khác, ví dụ 19000."},
        {std::make_error_code(std::errc::address_in_use), std::nullopt,
         "Cổng 21000 đang bị ứng dụng khác dùng. Hãy chọn cổng khác."},
        {std::error_code(EACCES, std::system_category()), 20000,
         std::string(QM_PLATFORM_NAME) + " không cho mở cổng 21000. Hãy chọn cổng khác, ví dụ 20000."},
        {std::error_code(EADDRNOTAVAIL, std::system_category()), std::nullopt,
         "Không mở được cổng 21000 (" + std::error_code(EADDRNOTAVAIL, std::system_category()).message() +
             "). Hãy chọn cổng khác."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bind_failure_message(21000, c.error, c.suggestion), c.message);
}

TEST(LocalApiPorts, SuggestionSkipsTheCurrentAndHeldPortsAndReallyBinds) {
    HeldPort held(20000);
    if (!held.ok()) GTEST_SKIP() << "port 20000 is taken on this machine";
    auto suggested = suggest_api_port(21000, 21001);
    ASSERT_TRUE(suggested);
    EXPECT_NE(*suggested, 20000);
    if (localapi::can_listen_on(19000)) {
        EXPECT_EQ(*suggested, 19000);
    }
    EXPECT_TRUE(localapi::can_listen_on(*suggested));
    // Never the current port, even when free; never one inside the key range.
    auto other = suggest_api_port(19000, 21001);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, 19000);
    auto ranged = suggest_api_port(21000, 19500); // 19500..20499 is the key range
    ASSERT_TRUE(ranged);
    EXPECT_FALSE(localapi::validate_api_port(*ranged, 19500));
}

TEST_F(LocalApiControl, StoredValuesThatAreNotTokensAreReplaced) {
    EXPECT_TRUE(is_api_token("qml_" + std::string(43, 'a')));
    EXPECT_FALSE(is_api_token("qml_"));
    EXPECT_FALSE(is_api_token("qml_" + std::string(42, 'a')));
    EXPECT_FALSE(is_api_token("qml_" + std::string(42, 'a') + "="));
    for (const std::string& stored : std::vector<std::string>{"abc", "qml_", "", "QML_" + std::string(43, 'a')}) {
        auto store = std::make_shared<MemorySecretStore>();
        ASSERT_TRUE(store->set(stored));
        local = make_api(store);
        const std::string token = local->token();
        EXPECT_TRUE(is_api_token(token)) << stored;
        EXPECT_EQ(store->get().value(), token) << "the new token is stored";
        EXPECT_EQ(local->token(), token) << "and stays";
    }
    auto store = std::make_shared<MemorySecretStore>();
    const std::string kept = "qml_" + std::string(43, 'Z');
    ASSERT_TRUE(store->set(kept));
    local = make_api(store);
    EXPECT_EQ(local->token(), kept);
}

TEST_F(LocalApiControl, FailingStoreKeepsATokenForTheRun) {
    local = make_api(std::make_shared<FailingSecretStore>());
    const std::string token = local->token();
    EXPECT_TRUE(is_api_token(token));
    EXPECT_EQ(local->token(), token);
    EXPECT_FALSE(local->regenerate_token()) << "a token that cannot be stored is not switched to";
    EXPECT_EQ(local->token(), token);
}

TEST_F(LocalApiControl, TokenSurvivesARestartInTheKeychain) {
    testing::KeyringDaemon keyring;
    if (!keyring.why_not().empty()) GTEST_SKIP() << keyring.why_not();
    auto store = [] { return std::make_shared<KeychainSecretStore>("com.quillmark.test.localapi", "local-api-token"); };
    local = make_api(store());
    const std::string first = local->token();
    local = make_api(store());
    EXPECT_EQ(local->token(), first);
    ASSERT_TRUE(local->regenerate_token());
    const std::string second = local->token();
    EXPECT_NE(second, first);
    local = make_api(store());
    EXPECT_EQ(local->token(), second);
}

// With none stored, the first caller's write may wait minutes for the keychain's prompt. A second
// caller meanwhile, wanting the token or a new one, must not leave a token in force other than
// the stored one; two that want the token get the same.
TEST_F(LocalApiControl, CallersMeetingAFirstTokenInTheMakingEndWithTheStoredOne) {
    const struct {
        const char* name;
        bool regenerates;
    } cases[] = {{"token", false}, {"regenerate", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<GatedSecretStore>();
        local = make_api(store);
        auto first = std::async(std::launch::async, [&] { return local->token(); });
        ASSERT_TRUE(store->writes_begun(1));
        std::atomic<pid_t> second_tid{0};
        auto second = std::async(std::launch::async, [&] {
            second_tid = ::gettid();
            if (!c.regenerates) return local->token();
            EXPECT_TRUE(local->regenerate_token());
            return local->token_cache()->get();
        });
        // Let the first write through only once the second caller is as far as it gets.
        for (int i = 0; i < 6000 && (second_tid == 0 || !asleep(second_tid)); ++i)
            std::this_thread::sleep_for(10ms);
        store->open();
        const std::string made = first.get(), in_force = second.get();
        const auto stored = store->get().value();
        ASSERT_TRUE(stored);
        EXPECT_TRUE(is_api_token(*stored));
        EXPECT_EQ(local->token_cache()->get(), *stored);
        EXPECT_EQ(local->token(), *stored);
        EXPECT_EQ(in_force, *stored);
        if (!c.regenerates) {
            EXPECT_EQ(made, *stored);
            EXPECT_EQ(store->writes(), 1) << "one token made";
        }
    }
}

TEST_F(LocalApiControl, HeldPortGivesTheErrorAndASuggestionUntilSwitchedOff) {
    HeldPort held;
    ASSERT_TRUE(held.ok());
    local = make_api();
    configure(true, held.port());
    apply();
    LocalApiInfo i = info();
    EXPECT_TRUE(i.enabled);
    EXPECT_FALSE(i.running);
    ASSERT_TRUE(i.error);
    EXPECT_TRUE(i.error->starts_with("Cổng " + std::to_string(held.port()) + " đang bị ứng dụng khác dùng. Hãy chọn cổng khác, ví dụ "))
        << *i.error;
    ASSERT_TRUE(i.suggested_port);
    EXPECT_TRUE(i.error->ends_with(std::to_string(*i.suggested_port) + "."));
    const OrderedJson json = i.serialize();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "running", "port", "defaultPort", "baseUrl", "docsUrl",
                                              "maskedToken", "allowPurchase", "error", "suggestedPort"}));
    EXPECT_EQ(json["baseUrl"], "http://127.0.0.1:" + std::to_string(held.port()));
    EXPECT_EQ(json["maskedToken"].get<std::string>().find(local->token()), std::string::npos);

    // Off as asked: no start failed, so none is told.
    configure(false, held.port());
    apply();
    const LocalApiInfo off = info();
    EXPECT_FALSE(off.error) << *off.error;
    EXPECT_FALSE(off.suggested_port);
}

TEST_F(LocalApiControl, ServerFollowsTheSettings) {
    local = make_api();
    const std::uint16_t first = HeldPort().port(); // a port free a moment ago
    configure(true, first);
    apply();
    ASSERT_TRUE(info().running) << info().error.value_or("");
    const std::string token = local->token();
    EXPECT_NE(http_get(first, "/v1/status", token).find("\"purchasesAllowed\":false"), std::string::npos);

    // Only the purchase permission changes: the server is not restarted (a connection that was
    // open before still answers).
    asio::io_context io;
    tcp::socket kept(io);
    kept.connect(tcp::endpoint(asio::ip::address_v4::loopback(), first));
    configure(true, first, true);
    apply();
    const std::string request =
        "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(first) + "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    asio::write(kept, asio::buffer(request));
    char buffer[64] = {};
    boost::system::error_code ec;
    kept.read_some(asio::buffer(buffer), ec);
    EXPECT_TRUE(std::string_view(buffer).starts_with("HTTP/1.1 200")) << ec.message();

    // A new port: the old one is free again and the new one answers.
    const std::uint16_t second = HeldPort().port();
    configure(true, second);
    apply();
    EXPECT_TRUE(localapi::can_listen_on(first));
    EXPECT_NE(http_get(second, "/v1/status", token).find("200 OK"), std::string::npos);
    EXPECT_EQ(info().base_url, "http://127.0.0.1:" + std::to_string(second));

    // Disabled: stopped, port free.
    configure(false, second);
    apply();
    EXPECT_FALSE(info().running);
    EXPECT_TRUE(localapi::can_listen_on(second));
}

TEST_F(LocalApiControl, AppliesRunOneAfterTheOther) {
    local = make_api();
    const std::uint16_t port = HeldPort().port();
    configure(true, port);
    std::vector<std::future<void>> applies;
    for (int i = 0; i < 6; ++i)
        applies.push_back(asio::co_spawn(runtime->executor(), local->apply(state), asio::use_future));
    for (auto& f : applies)
        f.get();
    const LocalApiInfo i = info();
    EXPECT_TRUE(i.running);
    EXPECT_FALSE(i.error) << *i.error;
}

// Two configure commands in a row: the first's apply still holds the server when the second saves
// a new port and asks again. The waiting apply must act on the settings of when its turn comes,
// not on a copy taken before, or the server goes back to the old port.
TEST_F(LocalApiControl, AnApplyReadsTheSettingsWhenItsTurnComes) {
    std::promise<void> entered, go;
    std::shared_future<void> going = go.get_future().share();
    std::atomic<int> made{0};
    local = std::make_unique<LocalApi>(std::make_shared<MemorySecretStore>(), runtime->executor(),
                                       [&](const std::shared_ptr<AppState>&) {
                                           if (made++ == 0) {
                                               entered.set_value(); // the server lock is held
                                               going.wait();
                                           }
                                           return backend;
                                       });
    const std::uint16_t first = HeldPort().port(), second = HeldPort().port();
    configure(true, first);
    auto holding = asio::co_spawn(runtime->executor(), local->apply(state), asio::use_future);
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

    // The second apply runs on a context of the test's, so it is known to be queued for the
    // server lock before the settings change.
    asio::io_context io;
    auto waiting = asio::co_spawn(io, local->apply(state), asio::use_future);
    io.poll();
    configure(true, second);
    go.set_value();
    holding.get();
    io.restart();
    for (int i = 0; i < 600 && waiting.wait_for(0s) != std::future_status::ready; ++i)
        io.run_one_for(100ms);
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
    waiting.get();

    const LocalApiInfo i = info();
    EXPECT_TRUE(i.running) << i.error.value_or("");
    EXPECT_EQ(i.base_url, "http://127.0.0.1:" + std::to_string(second));
    EXPECT_TRUE(localapi::can_listen_on(first));
}

// A start only reads: a stored token is taken into the cache, and none is made or written while
// the API has not asked for one.
TEST_F(LocalApiControl, StartUpReadsTheTokenAndMakesNone) {
    auto empty = std::make_shared<MemorySecretStore>();
    local = make_api(empty);
    local->load_token();
    EXPECT_EQ(empty->get().value(), std::nullopt);
    EXPECT_EQ(local->token_cache()->get(), "");
    const std::string made = local->token(); // first needed: made and stored
    EXPECT_TRUE(is_api_token(made));
    EXPECT_EQ(empty->get().value(), made);

    auto stored = std::make_shared<MemorySecretStore>();
    const std::string kept = "qml_" + std::string(43, 'k');
    ASSERT_TRUE(stored->set(kept));
    local = make_api(stored);
    local->load_token();
    EXPECT_EQ(local->token_cache()->get(), kept);
    ASSERT_TRUE(stored->set("qml_" + std::string(43, 'n'))); // later reads come from the cache
    EXPECT_EQ(local->token(), kept);

    auto damaged = std::make_shared<MemorySecretStore>();
    ASSERT_TRUE(damaged->set("not a token"));
    local = make_api(damaged);
    local->load_token();
    EXPECT_EQ(damaged->get().value(), "not a token"); // replaced only when first needed
}

TEST_F(LocalApiControl, AHungRequestIsAbortedWhenTheServerStops) {
    local = make_api(std::make_shared<MemorySecretStore>(), 200ms);
    backend->delay("account", 600s);
    const std::uint16_t port = HeldPort().port();
    configure(true, port);
    apply();
    const std::string token = local->token();
    auto hung = std::async(std::launch::async, [&] { return http_get(port, "/v1/account", token); });
    while (backend->count_calls("account") == 0)
        std::this_thread::sleep_for(5ms);
    configure(false, port);
    apply(); // returns only once the server has ended, aborted after the short wait
    EXPECT_EQ(hung.get(), "") << "the hung request's connection was closed";
    EXPECT_FALSE(info().running);
}

TEST_F(LocalApiControl, ANewTokenCountsAtOnce) {
    local = make_api();
    const std::uint16_t port = HeldPort().port();
    configure(true, port);
    apply();
    const std::string old_token = local->token();
    ASSERT_TRUE(local->regenerate_token());
    EXPECT_NE(http_get(port, "/v1/status", old_token).find("401 Unauthorized"), std::string::npos);
    EXPECT_NE(http_get(port, "/v1/status", local->token()).find("200 OK"), std::string::npos);
}

} // namespace
} // namespace qm
