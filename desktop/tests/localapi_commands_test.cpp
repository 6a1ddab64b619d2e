// The six local API commands through the dispatcher, over a real AppState and a real LocalApi
// whose server runs the fake backend; the clipboard and the URL opener are fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <thread>
#include <unistd.h>

#include "commands/dispatcher.hpp"
#include "fake_backend.hpp"
#include "fake_platform.hpp"
#include "fake_shell.hpp"
#include "live_server.hpp"
#include "localapi/local_api.hpp"
#include "localapi/localapi_log.hpp"
#include "peers/net.hpp"
#include "ports_support.hpp"
#include "state/state_log.hpp"
#include "support.hpp"

namespace qm::commands {
namespace {

using namespace std::chrono_literals;
using qm::localapi::test::http_fetch;
using qm::shell::testing::Answer;
using qm::shell::testing::FakeShell;
namespace fakes = qm::platform::testing;

// Every log line, to look for the token in.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { lines_.emplace_back(msg.payload.data(), msg.payload.size()); }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// The memory store, noting each call made where a keychain prompt would hold up more than the
// caller: anywhere but the runtime's blocking pool.
class PoolOnlyStore final : public SecretStore {
public:
    explicit PoolOnlyStore(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
    Result<std::optional<std::string>, KeystoreError> get() override {
        note();
        return inner_.get();
    }
    Result<void, KeystoreError> set(const std::string& secret) override {
        note();
        if (failure) return unexpected(*failure);
        return inner_.set(secret);
    }
    std::atomic<bool> watching{false};
    std::optional<KeystoreError> failure; // what every write answers; none: it works
    std::atomic<int> calls{0}, off_pool{0};

private:
    void note() {
        if (!watching) return;
        ++calls;
        const auto* pool = runtime_->keychain_executor().target<boost::asio::thread_pool::executor_type>();
        if (!pool || !pool->running_in_this_thread()) ++off_pool;
    }
    std::shared_ptr<Runtime> runtime_;
    MemorySecretStore inner_;
};

class LocalApiCommands : public qm::test::StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        // Every logger the commands may use: the local API's, the state's and spdlog's default.
        for (spdlog::logger* log : {&localapi_log(), &state_log(), spdlog::default_logger_raw()}) {
            log->sinks().push_back(sink);
            previous_levels.push_back(log->level());
            log->set_level(spdlog::level::trace);
        }
        store = std::make_shared<PoolOnlyStore>(runtime);
        local = std::make_shared<LocalApi>(store, runtime->executor(),
                                           [this](const std::shared_ptr<AppState>&) { return backend; });
        auto made = std::make_shared<CommandServices>();
        made->shell = &shell;
        made->runtime = runtime;
        made->state = state;
        made->api = local;
        made->clipboard = clipboard;
        made->opener = opener;
        made->revealer = std::make_shared<fakes::FakeFileRevealer>();
        made->known_folders = std::make_shared<fakes::FakeKnownFolders>();
        made->autostart = std::make_shared<fakes::FakeAutostart>();
        services = made;
        bind_commands(shell, services);
    }
    void TearDown() override {
        local->stop();
        for (const auto& line : sink->lines())
            EXPECT_EQ(line.find("qml_"), std::string::npos) << "a log line holds a token: " << line;
        std::size_t i = 0;
        for (spdlog::logger* log : {&localapi_log(), &state_log(), spdlog::default_logger_raw()}) {
            std::erase(log->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink));
            log->set_level(previous_levels[i++]);
        }
    }

    Answer invoke(const std::string& command, const std::string& args_json = "{}") {
        const auto before = shell.answers.size();
        shell.page_message(R"({"op":"invoke","command":)" + dump_json(Json(command)) + R"(,"args":)" + args_json + "}");
        for (int i = 0; i < 2000 && shell.answers.size() == before; ++i) {
            shell.run_posted();
            if (shell.answers.size() == before) std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(shell.answers.size(), before + 1) << command << " was not answered";
        return shell.answers.size() > before ? shell.answers.back() : Answer{false, "no answer"};
    }
    Json ok(const std::string& command, const std::string& args_json = "{}") {
        auto answer = invoke(command, args_json);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
        return answer.value;
    }
    std::pair<std::string, std::string> error(const std::string& command, const std::string& args_json = "{}") {
        auto answer = invoke(command, args_json);
        EXPECT_FALSE(answer.ok) << command << ": " << answer.value.dump();
        if (!answer.value.is_object()) return {"<not an AppError>", answer.value.dump()};
        return {answer.value.value("kind", ""), answer.value.value("message", "")};
    }
    static std::uint16_t free_port() { return qm::testing::free_port(); }

    FakeShell shell;
    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
    std::vector<spdlog::level::level_enum> previous_levels;
    std::shared_ptr<PoolOnlyStore> store;
    std::shared_ptr<qm::testing::FakeBackend> backend = std::make_shared<qm::testing::FakeBackend>();
    std::shared_ptr<LocalApi> local;
    std::shared_ptr<fakes::FakeClipboard> clipboard = std::make_shared<fakes::FakeClipboard>();
    std::shared_ptr<fakes::FakeUrlOpener> opener = std::make_shared<fakes::FakeUrlOpener>();
    std::shared_ptr<const CommandServices> services;
};

TEST_F(LocalApiCommands, InfoOnAFreshInstallation) {
    const Json info = ok("local_api_info");
    EXPECT_EQ(info["enabled"], false);
    EXPECT_EQ(info["running"], false);
    EXPECT_EQ(info["port"], 21000);
    EXPECT_EQ(info["defaultPort"], 21000);
    EXPECT_EQ(info["allowPurchase"], false);
    EXPECT_EQ(info.size(), 10u);
    EXPECT_EQ(info["baseUrl"], "http://127.0.0.1:21000");
    EXPECT_EQ(info["docsUrl"], "http://127.0.0.1:21000/docs");
    EXPECT_EQ(info["error"], nullptr);
    EXPECT_EQ(info["suggestedPort"], nullptr);
    const std::string token = local->token();
    EXPECT_EQ(info["maskedToken"], token.substr(0, 4) + "…" + token.substr(token.size() - 4));
}

TEST_F(LocalApiCommands, RevealAndCopyTheToken) {
    const Json revealed = ok("local_api_reveal_token");
    const std::string token = revealed.get<std::string>();
    EXPECT_EQ(token.size(), 47u);
    EXPECT_TRUE(token.starts_with("qml_"));
    EXPECT_EQ(store->get().value(), token) << "stored";
    EXPECT_EQ(ok("local_api_reveal_token"), token);
    EXPECT_TRUE(ok("local_api_copy_token").is_null());
    EXPECT_EQ(clipboard->texts.back(), token);
    clipboard->failure = "không có clipboard";
    EXPECT_EQ(error("local_api_copy_token"), (std::pair<std::string, std::string>{"clipboard", "không có clipboard"}));
}

// A keychain that asks the person can keep a call for minutes: never on the main thread, where
// the window would freeze, nor on a task thread, nor on the blocking pool, where name lookups and
// the proxy switch would wait.
TEST_F(LocalApiCommands, TheTokenCommandsReachTheKeychainOnlyFromTheKeychainPool) {
    for (const char* command : {"local_api_reveal_token", "local_api_copy_token", "local_api_regenerate_token",
                                "local_api_info"}) {
        SCOPED_TRACE(command);
        local = std::make_shared<LocalApi>(store, runtime->executor(),
                                           [this](const std::shared_ptr<AppState>&) { return backend; });
        auto changed = std::make_shared<CommandServices>(*services);
        changed->api = local; // a new handle holds no token yet
        services = changed;
        bind_commands(shell, services);
        store->calls = 0;
        store->off_pool = 0;
        store->watching = true;
        ok(command);
        store->watching = false;
        EXPECT_GT(store->calls, 0);
        EXPECT_EQ(store->off_pool, 0);
    }
}

TEST_F(LocalApiCommands, ConfigureValidatesSavesAndApplies) {
    EXPECT_EQ(error("local_api_configure", R"({"patch":{"port":80}})"),
              (std::pair<std::string, std::string>{"validation", "Cổng API phải trong khoảng 1024–65535."}));
    EXPECT_EQ(state->settings().local_api_port, 21000);
    EXPECT_FALSE(invoke("local_api_configure", R"({"patch":{"port":70000}})").ok) << "not a port: refused by the reader";

    const std::uint16_t port = free_port();
    Json info = ok("local_api_configure", R"({"patch":{"enabled":true,"port":)" + std::to_string(port) + "}}");
    EXPECT_EQ(info["enabled"], true);
    EXPECT_EQ(info["running"], true) << info.dump();
    EXPECT_EQ(info["port"], port);
    EXPECT_EQ(Settings::load(dir.path() / "data").local_api_port, port) << "saved";
    EXPECT_NE(http_fetch(port, local->token(), "GET", "/v1/status").body.find(R"("purchasesAllowed":false)"), std::string::npos);

    // The permission alone: the running server reads it on the next request, no restart.
    info = ok("local_api_configure", R"({"patch":{"allowPurchase":true}})");
    EXPECT_EQ(info["allowPurchase"], true);
    EXPECT_EQ(info["running"], true);
    // The fake backend holds its own permission; the setting itself is what the desktop reads.
    EXPECT_TRUE(state->settings().local_api_allow_purchase);

    // An empty patch re-applies and answers the same.
    EXPECT_EQ(ok("local_api_configure", R"({"patch":{}})"), info);

    ok("local_api_configure", R"({"patch":{"enabled":false}})");
    EXPECT_TRUE(localapi::can_listen_on(port));
}

// Switched on at a port another program holds: the command succeeds with the reason and a port
// to use, and nothing that cannot listen is saved: the API stays off.
TEST_F(LocalApiCommands, ConfigureOnAHeldPortSucceedsWithTheReason) {
    const std::uint16_t held = free_port();
    qm::test::HeldPort holder(held); // another program
    const Json info = ok("local_api_configure", R"({"patch":{"enabled":true,"port":)" + std::to_string(held) + "}}");
    EXPECT_EQ(info["enabled"], false);
    EXPECT_EQ(info["running"], false);
    EXPECT_EQ(info["port"], 21000);
    EXPECT_TRUE(info["error"].get<std::string>().starts_with("Cổng " + std::to_string(held) + " đang bị ứng dụng khác dùng."));
    EXPECT_TRUE(info["suggestedPort"].is_number());
    const Settings saved = Settings::load(dir.path() / "data");
    EXPECT_FALSE(saved.local_api_enabled);
    EXPECT_EQ(saved.local_api_port, 21000);
    EXPECT_EQ(state->settings(), saved);
}

// The API moves to a new port only once that port listens: to a held one it stays where it
// answers, with the setting unchanged and the reason shown; to the suggested one it moves.
TEST_F(LocalApiCommands, APortChangeOpensTheNewPortBeforeClosingTheOld) {
    const std::uint16_t old_port = free_port();
    ok("local_api_configure", R"({"patch":{"enabled":true,"port":)" + std::to_string(old_port) + "}}");
    const std::string token = local->token();
    ASSERT_EQ(http_fetch(old_port, token, "GET", "/v1/status").status, 200u);
    const Settings before = Settings::load(dir.path() / "data");
    ASSERT_EQ(before.local_api_port, old_port);

    const std::uint16_t held = free_port();
    qm::test::HeldPort holder(held); // another program
    const auto lines_before = sink->lines().size();
    Json info = ok("local_api_configure", R"({"patch":{"port":)" + std::to_string(held) + "}}");
    EXPECT_EQ(http_fetch(old_port, token, "GET", "/v1/status").status, 200u) << "the old port still answers";
    EXPECT_EQ(Settings::load(dir.path() / "data"), before);
    EXPECT_EQ(state->settings().local_api_port, old_port);
    EXPECT_EQ(info["enabled"], true);
    EXPECT_EQ(info["running"], true);
    EXPECT_EQ(info["port"], old_port);
    EXPECT_EQ(info["baseUrl"], "http://127.0.0.1:" + std::to_string(old_port));
    ASSERT_TRUE(info["error"].is_string()) << info.dump();
    EXPECT_TRUE(info["error"].get<std::string>().starts_with("Cổng " + std::to_string(held) +
                                                             " đang bị ứng dụng khác dùng. Hãy chọn cổng khác, ví dụ "))
        << info.dump();
    ASSERT_TRUE(info["suggestedPort"].is_number()) << info.dump();
    const auto lines = sink->lines();
    EXPECT_TRUE(std::none_of(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(),
                             [](const std::string& l) { return l == "local api stopped"; }));

    const std::uint16_t suggested = info["suggestedPort"].get<std::uint16_t>();
    info = ok("local_api_configure", R"({"patch":{"port":)" + std::to_string(suggested) + "}}");
    EXPECT_EQ(info["running"], true);
    EXPECT_EQ(info["port"], suggested);
    EXPECT_EQ(info["error"], nullptr);
    EXPECT_EQ(http_fetch(suggested, token, "GET", "/v1/status").status, 200u);
    EXPECT_TRUE(localapi::can_listen_on(old_port)) << "the old port is given back";
    EXPECT_EQ(Settings::load(dir.path() / "data").local_api_port, suggested);
}

// A refused port is told in the answer to the change that asked for it. Whatever the person does
// next with the API as it was answers for itself: the refusal and its suggestion are not told
// again, neither beside an API that still runs nor for one that is off.
TEST_F(LocalApiCommands, ARefusedPortIsNotToldAgainByTheNextChange) {
    const std::uint16_t held = free_port();
    qm::test::HeldPort holder(held); // another program
    const std::string at_held = std::to_string(held);
    struct Case {
        const char* name;
        std::string before;  // the API as the person finds it
        std::string refused; // a change to the held port
        std::string next;
        bool running; // after `next`
    };
    const Case cases[] = {
        {"off, switched on at it, then another port saved", R"({"enabled":false})",
         R"({"enabled":true,"port":)" + at_held + "}", R"({"port":)" + std::to_string(free_port()) + "}", false},
        {"off, switched on at it, then switched off", R"({"enabled":false})",
         R"({"enabled":true,"port":)" + at_held + "}", R"({"enabled":false})", false},
        {"running, moved to it, then purchases allowed",
         R"({"enabled":true,"port":)" + std::to_string(free_port()) + "}", R"({"port":)" + at_held + "}",
         R"({"allowPurchase":true})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ok("local_api_configure", R"({"patch":)" + c.before + "}");
        const Json refusal = ok("local_api_configure", R"({"patch":)" + c.refused + "}");
        ASSERT_TRUE(refusal["error"].is_string()) << refusal.dump();
        ASSERT_TRUE(refusal["suggestedPort"].is_number()) << refusal.dump();
        // The answer to the next change, and the tab opened again after it.
        const Json answered = ok("local_api_configure", R"({"patch":)" + c.next + "}");
        for (const Json& info : {answered, ok("local_api_info")}) {
            EXPECT_EQ(info["running"], c.running) << info.dump();
            EXPECT_EQ(info["error"], nullptr) << info.dump();
            EXPECT_EQ(info["suggestedPort"], nullptr) << info.dump();
        }
    }
}

TEST_F(LocalApiCommands, RegenerateMakesTheOldTokenFailAtOnce) {
    const std::uint16_t port = free_port();
    ok("local_api_configure", R"({"patch":{"enabled":true,"port":)" + std::to_string(port) + "}}");
    const std::string old_token = local->token();
    const Json info = ok("local_api_regenerate_token");
    const std::string new_token = local->token();
    EXPECT_NE(new_token, old_token);
    EXPECT_EQ(info["maskedToken"], new_token.substr(0, 4) + "…" + new_token.substr(new_token.size() - 4));
    EXPECT_EQ(http_fetch(port, old_token, "GET", "/v1/status").status, 401u);
    EXPECT_EQ(http_fetch(port, new_token, "GET", "/v1/status").status, 200u);
    EXPECT_EQ(store->get().value(), new_token);
}

// The person reads a sentence of their own language; the keychain's own words go to the log, as
// the new token fails.
TEST_F(LocalApiCommands, ANewTokenThatCannotBeStoredSaysSoInWordsAndLogsWhy) {
    const std::string old_token = local->token();
    store->failure = KeystoreError{"The name org.freedesktop.secrets was not provided by any .service files"};
    EXPECT_EQ(error("local_api_regenerate_token"),
              (std::pair<std::string, std::string>{
                  "keychain", "Không lưu được token: không truy cập được kho mật khẩu của hệ điều hành."}));
    EXPECT_EQ(local->token(), old_token);
    const auto lines = sink->lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.find("not provided by any .service files") != std::string::npos;
    })) << "the failure was not logged";
}

TEST_F(LocalApiCommands, OpenDocsOnlyWhileRunning) {
    EXPECT_EQ(error("local_api_open_docs"),
              (std::pair<std::string, std::string>{"notRunning", "API nội bộ chưa chạy. Bật API trước."}));
    EXPECT_TRUE(opener->opened.empty());
    const std::uint16_t port = free_port();
    ok("local_api_configure", R"({"patch":{"enabled":true,"port":)" + std::to_string(port) + "}}");
    EXPECT_TRUE(ok("local_api_open_docs").is_null());
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(opener->opened[0], "http://127.0.0.1:" + std::to_string(port) + "/docs");
    opener->failure = "không mở được";
    EXPECT_EQ(error("local_api_open_docs"), (std::pair<std::string, std::string>{"opener", "không mở được"}));
}

} // namespace
} // namespace qm::commands
