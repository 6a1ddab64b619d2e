// A sign-out and a new local API token while the keyring is locked: the application core over the
// real gnome-keyring and its real prompter on a display of the test's own, answered with xdotool
// as a person would, the fake service and the real local API on loopback. A second start in the
// same folders and keychain tells what the first left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/app_core.hpp"
#include "fake_platform.hpp"
#include "fake_service.hpp"
#include "fake_shell.hpp"
#include "keystore/keychain_store.hpp"
#include "peers/child_process.hpp"
#include "peers/keyring_daemon.hpp"
#include "peers/net.hpp"
#include "peers/temp_dir.hpp"
#include "redact/redact.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"
#include "sysproxy/file_settings_store.hpp"
#include "sysproxy/windows_system_proxy.hpp"
#include "util/file.hpp"
#include "util/folders.hpp"
#include "util/json.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
namespace fakes = qm::platform::testing;
using namespace std::chrono_literals;
using qm::testing::KeyringDaemon;
using qm::testing::KeyringPrompt;

class SignOutWithAKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        keyring = std::make_unique<KeyringDaemon>(KeyringDaemon::Options{.prompter = true});
        ASSERT_TRUE(keyring->why_not().empty()) << keyring->why_not();
        // The user's own folders and settings stay out of reach.
        for (auto [name, sub] : {std::pair{"HOME", "home"},
                                 {"XDG_CONFIG_HOME", "config"},
                                 {"XDG_DATA_HOME", "xdg-data"},
                                 {"XDG_CACHE_HOME", "cache"},
                                 {"XDG_STATE_HOME", "state"}}) {
            fs::create_directories(dir.path() / sub);
            ::setenv(name, (dir.path() / sub).c_str(), 1);
        }
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        const auto [access, refresh] = fake.issue_tokens();
        session = StoredCredentials::Session{access, refresh};
        const std::string service(kAppIdentifier);
        ASSERT_TRUE(KeychainCredentialStore(service, "session").save(*session));
        ASSERT_TRUE(KeychainSecretStore(service, "local-api-token").set(stored_token));

        folders = {dir.path() / "data", dir.path() / "logs"};
        fs::create_directories(folders.data);
        api_port = qm::testing::free_port();
        std::ofstream(folders.data / "settings.json")
            << fmt::format(R"({{"localApiEnabled":true,"localApiPort":{}}})", api_port);
        std::ofstream(dir.path() / "internet.json") << "{}";
        ::setenv("QUILLMARK_API_BASE", fake.base_url().c_str(), 1);
    }
    void TearDown() override {
        stop();
        ::unsetenv("QUILLMARK_API_BASE");
    }

    // The start-up, while the test stands for the person at the keyring's prompt.
    std::future<void> start() {
        return std::async(std::launch::async, [this] {
            auto store = std::make_shared<FileSettingsStore>(dir.path() / "internet.json");
            auto built =
                build_app_core(shell, folders,
                               {.background_tasks = background_tasks,
                                .proxy = std::make_shared<WindowsSystemProxy>(folders.data, store),
                                .clipboard = std::make_shared<fakes::FakeClipboard>(),
                                .autostart = std::make_shared<fakes::FakeAutostart>(),
                                .known_folders = std::make_shared<fakes::FakeKnownFolders>(),
                                .opener = std::make_shared<fakes::FakeUrlOpener>(),
                                .revealer = std::make_shared<fakes::FakeFileRevealer>()});
            ASSERT_TRUE(built) << built.error().message;
            core = std::move(*built);
        });
    }
    // Started with the keyring open, or its prompt answered; up once its local API answers.
    void start_and_wait(bool answer_a_prompt) {
        auto started = start();
        if (answer_a_prompt) {
            auto prompt = KeyringPrompt::wait_shown(30s);
            ASSERT_TRUE(prompt) << "the locked keyring was not asked to unlock at the start";
            prompt->answer(keyring->password());
        }
        ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
        started.get();
        ASSERT_TRUE(core);
        for (int i = 0; i < 300 && status_with(stored_token) == 0; ++i)
            std::this_thread::sleep_for(100ms);
    }
    void stop() {
        if (!core) return;
        shell.run_posted();
        core->shut_down();
        core.reset();
    }

    // A command as the page sends it; its answer once the shell delivered it.
    void send(const std::string& command, const std::string& args = "{}") {
        sent = shell.answers.size();
        shell.page_message(
            fmt::format(R"({{"op":"invoke","command":"{}","args":{}}})", command, args));
    }
    std::optional<shell::testing::Answer> answer(std::chrono::milliseconds limit = 30s) {
        for (auto waited = 0ms; waited < limit; waited += 50ms) {
            shell.run_posted();
            if (shell.answers.size() > sent) return shell.answers[sent];
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // The local API's answer to a bearer token; 0 while nothing listens.
    int status_with(const std::string& token) {
        const auto result =
            qm::testing::run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m",
                                      "5", "-H", "Authorization: Bearer " + token,
                                      fmt::format("http://127.0.0.1:{}/v1/status", api_port)});
        return std::atoi(result.output.c_str());
    }
    std::optional<StoredCredentials> in_the_keychain() {
        return KeychainCredentialStore(std::string(kAppIdentifier), "session").load().value();
    }
    static void wait_closed() {
        for (int i = 0; i < 50 && !KeyringPrompt::none_shown(); ++i)
            std::this_thread::sleep_for(100ms);
    }

    // The keyring, unlocked at the start, locks; a new token is asked for and its prompt
    // dismissed, so the run goes on in memory. Then the person signs out.
    void sign_out_after_a_declined_new_token(bool sign_out_answered);

    // Started with the keyring locked and its prompt dismissed: the run goes on in memory.
    void start_declined() {
        ASSERT_TRUE(keyring->lock());
        auto started = start();
        auto prompt = KeyringPrompt::wait_shown(30s);
        ASSERT_TRUE(prompt) << "the locked keyring was not asked to unlock at the start";
        prompt->dismiss();
        ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
        started.get();
        ASSERT_TRUE(core);
        for (int i = 0; i < 300 && status_with(stored_token) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(KeyringPrompt::wait_shown(2s)) << "the person was asked again";
    }
    void sign_in_by_password() {
        send("auth_login_password",
             R"({"identifier":"demo@quillmark.test","password":"matkhau123"})");
        auto signed_in = answer();
        ASSERT_TRUE(signed_in && signed_in->ok)
            << (signed_in ? signed_in->value.dump() : "no answer");
        EXPECT_TRUE(KeyringPrompt::none_shown()) << "a sign-in in memory asked for the keyring";
    }
    // The person's act asks the keyring once; its prompt is dismissed. The new token, if any.
    std::optional<std::string> act_and_dismiss(const std::string& command) {
        send(command);
        auto prompt = KeyringPrompt::wait_shown(30s);
        EXPECT_TRUE(prompt) << command << " did not ask for the keyring";
        if (prompt) prompt->dismiss();
        wait_closed();
        auto done = answer();
        EXPECT_TRUE(done && done->ok) << (done ? done->value.dump() : "no answer");
        EXPECT_FALSE(KeyringPrompt::wait_shown(2s)) << "the person was asked again";
        if (command != "local_api_regenerate_token") return std::nullopt;
        send("local_api_reveal_token");
        auto revealed = answer();
        if (!revealed || !revealed->ok) return std::nullopt;
        return revealed->value.get<std::string>();
    }
    void listen(const std::string& event) {
        shell.page_message(fmt::format(R"({{"op":"listen","event":"{}"}})", event));
        shell.run_posted();
    }
    // Once the shell delivered the event to the page, which listens to it.
    bool event_shown(const std::string& name, std::chrono::milliseconds limit = 30s) {
        for (auto waited = 0ms; waited < limit; waited += 50ms) {
            shell.run_posted();
            for (const auto& [event, payload] : shell.events)
                if (event == name) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    Json record() {
        auto text = read_file(folders.data / "replaced-secrets.json");
        if (!text) return Json::object();
        auto json = parse_json(*text);
        return json ? *json : Json("damaged");
    }

    qm::testing::TempDir dir;
    qm::testing::FakeService fake;
    std::unique_ptr<KeyringDaemon> keyring;
    std::optional<StoredCredentials> session;
    const std::string stored_token = generate_api_token();
    std::uint16_t api_port = 0;
    AppFolders folders;
    shell::testing::FakeShell shell;
    std::optional<AppCore> core;
    bool background_tasks = false; // the monitor and the session watcher
    std::size_t sent = 0;
};

void SignOutWithAKeyring::sign_out_after_a_declined_new_token(bool sign_out_answered) {
    start_and_wait(false);
    ASSERT_EQ(status_with(stored_token), 200);
    ASSERT_TRUE(core->state->api->is_logged_in());
    ASSERT_TRUE(keyring->lock());

    send("local_api_regenerate_token");
    auto prompt = KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(prompt) << "the new token did not ask for the keyring";
    prompt->dismiss();
    wait_closed();
    auto made = answer();
    ASSERT_TRUE(made && made->ok) << (made ? made->value.dump() : "no answer");
    send("local_api_reveal_token");
    auto revealed = answer();
    ASSERT_TRUE(revealed && revealed->ok);
    const std::string new_token = revealed->value.get<std::string>();
    EXPECT_EQ(status_with(stored_token), 401);
    EXPECT_EQ(status_with(new_token), 200);

    // The sign-out asks once, as the person's own act, and holds at once meanwhile.
    send("logout");
    prompt = KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(prompt) << "the sign-out did not ask for the keyring";
    auto signed_out = answer(10s);
    ASSERT_TRUE(signed_out) << "the sign-out waited for the person";
    EXPECT_TRUE(signed_out->ok) << signed_out->value.dump();
    EXPECT_FALSE(KeyringPrompt::none_shown());
    EXPECT_FALSE(core->state->api->is_logged_in());
    if (sign_out_answered)
        prompt->answer(keyring->password());
    else
        prompt->dismiss();
    wait_closed();
    EXPECT_FALSE(KeyringPrompt::wait_shown(3s)) << "the person was asked again";
    if (sign_out_answered) {
        for (int i = 0; i < 50 && in_the_keychain(); ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(in_the_keychain(), std::nullopt);
    }
    stop();

    // The next start, with the keyring open.
    fake.clear_requests();
    start_and_wait(!sign_out_answered);
    EXPECT_FALSE(core->state->api->is_logged_in());
    EXPECT_EQ(status_with(stored_token), 401) << "the replaced token came back";
    EXPECT_EQ(status_with(new_token), 401);
    for (const auto& request : fake.requests())
        EXPECT_NE(request.header("authorization"), "Bearer " + session->session()->access_token);
}

TEST_F(SignOutWithAKeyring, ASignOutAfterADeclinedNewTokenHoldsAtTheNextStart) {
    sign_out_after_a_declined_new_token(true);
}

TEST_F(SignOutWithAKeyring, ASignOutWhosePromptIsDeclinedHoldsAtTheNextStartAllTheSame) {
    sign_out_after_a_declined_new_token(false);
}

// A run that could not read the keyring at its start still asks it for the person's own acts, and
// what it could not change there does not come back, though the run never knew what it was.
TEST_F(SignOutWithAKeyring, ANewTokenAndASignOutHoldInARunWhoseStartWasDeclined) {
    start_declined();
    EXPECT_FALSE(core->state->api->is_logged_in());
    sign_in_by_password();
    const auto new_token = act_and_dismiss("local_api_regenerate_token");
    ASSERT_TRUE(new_token);
    EXPECT_EQ(status_with(*new_token), 200);
    act_and_dismiss("logout");
    EXPECT_FALSE(core->state->api->is_logged_in());
    stop();

    fake.clear_requests();
    start_and_wait(true);
    EXPECT_FALSE(core->state->api->is_logged_in()) << "the session the keyring held came back";
    EXPECT_EQ(status_with(stored_token), 401) << "the token the keyring held came back";
    EXPECT_EQ(status_with(*new_token), 401);
    for (const auto& request : fake.requests())
        EXPECT_NE(request.header("authorization"), "Bearer " + session->session()->access_token);
}

// What an earlier run recorded outlives a run whose start was declined, whatever that run writes
// in memory: its own token, a sign-in.
TEST_F(SignOutWithAKeyring, ARunWhoseStartWasDeclinedKeepsWhatEarlierRunsRecorded) {
    start_and_wait(false);
    ASSERT_TRUE(core->state->api->is_logged_in());
    ASSERT_TRUE(keyring->lock());
    act_and_dismiss("local_api_regenerate_token");
    act_and_dismiss("logout");
    stop();
    const Json recorded = record();
    ASSERT_TRUE(recorded.contains("session") && recorded.contains("local-api-token"))
        << recorded.dump();

    start_declined();
    sign_in_by_password();
    std::this_thread::sleep_for(2s);
    stop();
    EXPECT_EQ(record(), recorded);

    start_and_wait(true);
    EXPECT_FALSE(core->state->api->is_logged_in()) << "the session signed out earlier came back";
    EXPECT_EQ(status_with(stored_token), 401) << "the token replaced earlier came back";
}

// The sign-out's prompt is dismissed (or left open at the exit, and answered once the program has
// ended): the keyring keeps the session. The next start that finds the keyring open deletes it, and
// the record forgets it. Nothing else goes: a later sign-in is kept even under a record restored
// from a backup that still names the old session.
TEST_F(SignOutWithAKeyring, ASignOutTheKeyringKeptIsFinishedByTheNextStartAndANewerSessionStays) {
    start_and_wait(false);
    ASSERT_TRUE(core->state->api->is_logged_in());
    ASSERT_TRUE(keyring->lock());
    act_and_dismiss("logout");
    stop();
    const auto backup = read_file(folders.data / "replaced-secrets.json");
    ASSERT_TRUE(backup && record().contains("session")) << record().dump();

    // The person unlocks the keyring later, for another program.
    auto unlocked = std::async(std::launch::async, [this] { return in_the_keychain(); });
    auto prompt = KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(prompt);
    prompt->answer(keyring->password());
    wait_closed();
    ASSERT_EQ(unlocked.get(), session) << "the keyring did not keep the session";

    start_and_wait(false);
    EXPECT_FALSE(core->state->api->is_logged_in());
    EXPECT_EQ(in_the_keychain(), std::nullopt) << "the signed-out session stayed in the keyring";
    EXPECT_FALSE(record().contains("session")) << record().dump();

    sign_in_by_password();
    const auto newer = in_the_keychain();
    ASSERT_TRUE(newer && newer != session);
    stop();
    ASSERT_TRUE(write_file_atomic(folders.data / "replaced-secrets.json", *backup));

    start_and_wait(false);
    EXPECT_TRUE(core->state->api->is_logged_in()) << "the newer session was not taken";
    EXPECT_EQ(in_the_keychain(), newer);
    EXPECT_FALSE(record().contains("session")) << record().dump();
}

// The person signs in again while the sign-out's delete still waits for them at the prompt: once
// they answer, the new session is the one the keychain keeps, and the next start takes it.
TEST_F(SignOutWithAKeyring, ASignInWhileTheSignOutsDeleteWaitsIsTheOneKept) {
    start_and_wait(false);
    ASSERT_TRUE(core->state->api->is_logged_in());
    ASSERT_TRUE(keyring->lock());

    send("logout");
    auto prompt = KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(prompt) << "the sign-out did not ask for the keyring";
    auto signed_out = answer(10s);
    ASSERT_TRUE(signed_out && signed_out->ok) << "the sign-out waited for the person";

    send("auth_login_password", R"({"identifier":"demo@quillmark.test","password":"matkhau123"})");
    std::this_thread::sleep_for(2s);
    prompt->answer(keyring->password());
    wait_closed();
    std::optional<shell::testing::Answer> signed_in;
    for (int i = 0; i < 600 && !signed_in; ++i) {
        signed_in = answer(100ms);
        if (auto again = KeyringPrompt::wait_shown(0ms)) again->answer(keyring->password());
    }
    ASSERT_TRUE(signed_in && signed_in->ok) << (signed_in ? signed_in->value.dump() : "no answer");
    ASSERT_TRUE(core->state->api->is_logged_in());
    std::this_thread::sleep_for(2s); // a late delete would land by now
    const auto kept = in_the_keychain();
    ASSERT_TRUE(kept) << "the new session was deleted";
    EXPECT_NE(kept, session);
    stop();

    start_and_wait(false);
    EXPECT_TRUE(core->state->api->is_logged_in());
    EXPECT_EQ(in_the_keychain(), kept);
}

// The service refuses the stored session at the page's first call while the keyring is locked:
// the expiry asks the keyring once, and once its prompt is dismissed, the sign-out that follows
// the expiry asks nothing more. The sign-out is held at the proxy switch until the expiry's clear
// has asked, as it comes when the keychain's threads are quicker than the session watcher.
TEST_F(SignOutWithAKeyring, AnExpiredSessionAsksTheKeyringOnce) {
    background_tasks = true;
    fake.expire_access_tokens();
    fake.revoke_refresh_tokens();
    start_and_wait(false);
    ASSERT_TRUE(core->state->api->is_logged_in());
    ASSERT_TRUE(keyring->lock());
    auto& proxy_switch = core->state->proxy_switch_lock();
    auto held = boost::asio::co_spawn(core->runtime->executor(), proxy_switch.lock(),
                                      boost::asio::use_future)
                    .get();

    listen("session-expired");
    send("get_user");
    auto prompt = KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(prompt) << "the expiry did not ask for the keyring";
    auto refused = answer();
    ASSERT_TRUE(refused) << "the call waited for the person";
    EXPECT_FALSE(refused->ok) << refused->value.dump();
    EXPECT_FALSE(core->state->api->is_logged_in());
    for (int i = 0; i < 300 && proxy_switch.waiting() == 0; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(proxy_switch.waiting(), 1u) << "the session watcher did not sign out";
    held.release();
    ASSERT_TRUE(event_shown("session-expired"));

    prompt->dismiss();
    wait_closed();
    auto again = KeyringPrompt::wait_shown(3s);
    EXPECT_FALSE(again) << "the person was asked again for one expiry";
    if (again) again->dismiss();
}

} // namespace
} // namespace qm::app
