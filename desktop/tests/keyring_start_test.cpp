// The shipped program started on a desktop whose login keyring is locked, as after an automatic
// login: the real gnome-keyring and its real prompter on a display of the test's own, answered
// with xdotool as a person would, after longer than the service's own time limit. What the
// program made of it is checked from outside: the local API and the fake service's requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "fake_service.hpp"
#include "keystore/keychain_store.hpp"
#include "peers/child_process.hpp"
#include "peers/keyring_daemon.hpp"
#include "peers/net.hpp"
#include "peers/temp_dir.hpp"
#include "redact/redact.hpp"
#include "util/file.hpp"
#include "util/folders.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::ChildProcess;
using qm::testing::KeyringDaemon;
using qm::testing::KeyringPrompt;
using qm::testing::run_command;

constexpr auto kPersonThinks = 6s; // longer than the service may take to answer

class LockedKeyringStart : public ::testing::Test {
protected:
    void SetUp() override {
        keyring = std::make_unique<KeyringDaemon>(KeyringDaemon::Options{.prompter = true});
        ASSERT_TRUE(keyring->why_not().empty()) << keyring->why_not();
        // The login keyring holds the client's session and its local API token, then locks.
        const auto [access, refresh] = fake.issue_tokens();
        access_token = access;
        const std::string service(qm::kAppIdentifier);
        ASSERT_TRUE(qm::KeychainCredentialStore(service, "session")
                        .save(qm::StoredCredentials::Session{access, refresh}));
        ASSERT_TRUE(qm::KeychainSecretStore(service, "local-api-token").set(stored_token));
        ASSERT_TRUE(keyring->lock());

        api_port = qm::testing::free_port();
        const auto data = dir.path() / "config" / std::string(qm::kAppIdentifier);
        fs::create_directories(data);
        std::ofstream(data / "settings.json")
            << fmt::format(R"({{"localApiEnabled":true,"localApiPort":{}}})", api_port);
    }

    // The program as a user starts it, on this keyring's bus and the test's display.
    std::unique_ptr<ChildProcess> start_client(std::vector<std::string> args = {}) {
        std::map<std::string, std::string> env = keyring->environment();
        for (auto [name, sub] : {std::pair{"HOME", "home"},
                                 {"XDG_CONFIG_HOME", "config"},
                                 {"XDG_DATA_HOME", "data"},
                                 {"XDG_CACHE_HOME", "cache"},
                                 {"XDG_STATE_HOME", "state"},
                                 {"XDG_RUNTIME_DIR", "run"}}) {
            fs::create_directories(dir.path() / sub);
            fs::permissions(dir.path() / sub, fs::perms::owner_all);
            env[name] = (dir.path() / sub).string();
        }
        env["GSETTINGS_BACKEND"] = "keyfile";
        env["QUILLMARK_API_BASE"] = fake.base_url();
        env["QUILLMARK_UPDATE_CHECK"] = "off";
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
        env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
        if (std::system("bwrap --unshare-all --die-with-parent --bind / / true 2>/dev/null") != 0)
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
        args.insert(args.begin(), QM_PROGRAM);
        return std::make_unique<ChildProcess>(
            ChildProcess::Options{args, env, dir.path() / "client.out", {}});
    }

    // The local API's answer to the stored token; 0 while it does not listen.
    int status_with_stored_token() {
        const auto result = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                         "-m", "5", "-H", "Authorization: Bearer " + stored_token,
                                         fmt::format("http://127.0.0.1:{}/v1/status", api_port)});
        return std::atoi(result.output.c_str());
    }

    // The local API's answer to the stored token on `path`, within `limit`.
    int status_of(const std::string& path, const std::string& limit = "5") {
        const auto result = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                         "-m", limit, "-H", "Authorization: Bearer " + stored_token,
                                         fmt::format("http://127.0.0.1:{}{}", api_port, path)});
        return std::atoi(result.output.c_str());
    }

    // Answers the start-up's prompt and waits until the client serves its local API.
    void answer_the_start(const KeyringPrompt& prompt) {
        prompt.answer(keyring->password());
        for (int i = 0; i < 50 && !KeyringPrompt::none_shown(); ++i)
            std::this_thread::sleep_for(100ms);
        int status = 0;
        for (int i = 0; i < 600 && status == 0; ++i) {
            status = status_with_stored_token();
            if (status == 0) std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(status, 200) << log_text();
    }

    static bool window_shown() {
        return !run_command({"xdotool", "search", "--onlyvisible", "--name", "Quillmark"})
                    .output.empty();
    }

    // Asked to end, the client ends by itself, well before a person could have answered.
    void expect_a_clean_exit(ChildProcess& client, const std::string& why = "") {
        auto ended = client.stop(20s);
        EXPECT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0)
            << why << "\n"
            << qm::read_file(dir.path() / "client.out").value_or("") << log_text();
    }

    bool service_saw_the_stored_session() {
        for (const auto& request : fake.requests())
            if (request.header("authorization") == "Bearer " + access_token) return true;
        return false;
    }

    std::string log_text() {
        std::string all;
        std::error_code error;
        const auto logs = dir.path() / "state" / std::string(qm::kAppIdentifier) / "logs";
        for (const auto& file : fs::directory_iterator(logs, error))
            all += qm::read_file(file.path()).value_or("");
        return all;
    }

    qm::testing::TempDir dir;
    qm::testing::FakeService fake;
    std::unique_ptr<KeyringDaemon> keyring;
    std::string access_token;
    const std::string stored_token = qm::generate_api_token();
    std::uint16_t api_port = 0;
};

TEST_F(LockedKeyringStart, AsksOnceWithTheWindowUpAndTakesTheStoredSessionOnceUnlocked) {
    auto client = start_client();
    auto prompt = KeyringPrompt::wait_shown(60s);
    ASSERT_TRUE(prompt) << "the locked keyring was never asked to unlock\n" << log_text();
    // The window is up meanwhile, with its loading view: the start waits without holding it.
    bool window = false;
    for (int i = 0; i < 300 && !window; ++i) {
        window = !run_command({"xdotool", "search", "--onlyvisible", "--name", "Quillmark"})
                      .output.empty();
        if (!window) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(window) << "no window while the keyring asked";
    std::this_thread::sleep_for(kPersonThinks);
    EXPECT_TRUE(client->running());
    prompt->answer(keyring->password());
    // The answered prompt takes a moment to close.
    for (int i = 0; i < 50 && !KeyringPrompt::none_shown(); ++i) std::this_thread::sleep_for(100ms);

    int status = 0;
    bool asked_again = false;
    for (int i = 0; i < 600 && status == 0; ++i) {
        status = status_with_stored_token();
        if (KeyringPrompt::wait_shown(0ms)) asked_again = true;
        if (status == 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200) << "the stored local API token was not taken\n" << log_text();
    EXPECT_FALSE(asked_again);
    for (int i = 0; i < 300 && !service_saw_the_stored_session(); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(service_saw_the_stored_session()) << "the client did not come up signed in";
    EXPECT_EQ(log_text().find("OS keychain unavailable"), std::string::npos) << log_text();

    expect_a_clean_exit(*client);
}

TEST_F(LockedKeyringStart, ADismissedPromptLeavesTheRunInMemoryAsWithoutAKeychain) {
    auto client = start_client();
    auto prompt = KeyringPrompt::wait_shown(60s);
    ASSERT_TRUE(prompt) << "the locked keyring was never asked to unlock\n" << log_text();
    prompt->dismiss();
    for (int i = 0; i < 50 && !KeyringPrompt::none_shown(); ++i) std::this_thread::sleep_for(100ms);

    int status = 0;
    bool asked_again = false;
    for (int i = 0; i < 600 && status == 0; ++i) {
        status = status_with_stored_token();
        if (auto again = KeyringPrompt::wait_shown(0ms)) {
            asked_again = true;
            again->dismiss();
        }
        if (status == 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 401) << log_text();
    EXPECT_FALSE(asked_again);
    const auto log = log_text();
    EXPECT_NE(log.find("OS keychain unavailable, session will not persist: "), std::string::npos)
        << log;
    EXPECT_NE(log.find("OS keychain unavailable, local API token will change on restart: "),
              std::string::npos)
        << log;
    EXPECT_FALSE(service_saw_the_stored_session());

    expect_a_clean_exit(*client);
}

// The autostart entry's start into the tray, on a desktop with no tray host (stock GNOME), while
// the keyring asks: once the client is up, its window is minimized, within reach, not hidden.
TEST_F(LockedKeyringStart, AStartInTheTrayAnsweredLateEndsMinimizedNotHidden) {
    auto client = start_client({"--minimized"});
    auto prompt = KeyringPrompt::wait_shown(60s);
    ASSERT_TRUE(prompt) << "the locked keyring was never asked to unlock\n" << log_text();
    std::this_thread::sleep_for(kPersonThinks);
    answer_the_start(*prompt);
    bool shown = false;
    for (int i = 0; i < 150 && !shown; ++i) {
        shown = window_shown();
        if (!shown) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(shown) << "the window was hidden with no tray to bring it back\n" << log_text();
    // And it stays so once put away.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(window_shown()) << log_text();

    expect_a_clean_exit(*client);
}

// The keyring locks again while the client runs, and a renewal's write asks for it: the call
// that renewed goes on with the new session meanwhile, and an exit does not wait for the person.
TEST_F(LockedKeyringStart, ARenewalsWriteThatAsksHoldsNoCallAndNotTheExit) {
    auto client = start_client();
    auto prompt = KeyringPrompt::wait_shown(60s);
    ASSERT_TRUE(prompt) << "the locked keyring was never asked to unlock\n" << log_text();
    answer_the_start(*prompt);
    ASSERT_TRUE(keyring->lock());
    fake.expire_access_tokens();

    EXPECT_EQ(status_of("/v1/account", "60"), 200) << log_text();
    auto asked = KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(asked) << "the renewal's write did not ask for the keyring\n" << log_text();
    EXPECT_EQ(status_of("/v1/account", "20"), 200) << "a call waited for the person";

    expect_a_clean_exit(*client, "the exit waited for the person");
}

} // namespace
