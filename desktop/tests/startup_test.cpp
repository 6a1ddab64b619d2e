/*
 * Runs build_app_core over fakes of the desktop and the service, with the proxy settings kept in a
 * JSON file and folders private to each test, and checks what the start decides: whether the
 * window shows, which theme is forced, and whether a proxy switch and a finished update left by an
 * earlier run are handled. The API base comes from QUILLMARK_API_BASE, set to the fake service for
 * the fixture's lifetime. The keychain cases note each calling thread to prove the clean-up never
 * runs on the test's own thread.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/app_core.hpp"
#include "fake_platform.hpp"
#include "fake_service.hpp"
#include "fake_shell.hpp"
#include "keystore/replaced_secrets.hpp"
#include "peers/temp_dir.hpp"
#include "state/app_state.hpp"
#include "sysproxy/file_settings_store.hpp"
#include "sysproxy/windows_system_proxy.hpp"
#include "util/file.hpp"

namespace qm::app {
namespace {

namespace fakes = qm::platform::testing;

// A keychain that notes the thread of every call made to it.
struct NotedKeychain {
    // Guards the thread set and also the stored session and token read and written by the two
    // stores below.
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::optional<StoredCredentials> session;
    std::optional<std::string> token;

    // Takes the mutex itself, so callers must call it before taking the lock, or the non-recursive
    // mutex would deadlock.
    void note() {
        std::lock_guard lk(mutex);
        threads.insert(std::this_thread::get_id());
    }
    bool called_from(std::thread::id thread) {
        std::lock_guard lk(mutex);
        return threads.contains(thread);
    }
};

// Every call notes its thread, then reads or writes the shared session under the keychain's mutex.
class NotedCredentials final : public CredentialStore {
public:
    explicit NotedCredentials(std::shared_ptr<NotedKeychain> k)
        : k_(std::move(k)) {}
    Result<std::optional<StoredCredentials>, KeystoreError> load() override {
        k_->note();
        std::lock_guard lk(k_->mutex);
        return k_->session;
    }
    Result<void, KeystoreError> save(const StoredCredentials& credentials) override {
        k_->note();
        std::lock_guard lk(k_->mutex);
        k_->session = credentials;
        return {};
    }
    Result<void, KeystoreError> clear() override {
        k_->note();
        std::lock_guard lk(k_->mutex);
        k_->session.reset();
        return {};
    }

private:
    std::shared_ptr<NotedKeychain> k_;
};

// Like NotedCredentials, but over the token.
class NotedSecrets final : public SecretStore {
public:
    explicit NotedSecrets(std::shared_ptr<NotedKeychain> k)
        : k_(std::move(k)) {}
    Result<std::optional<std::string>, KeystoreError> get() override {
        k_->note();
        std::lock_guard lk(k_->mutex);
        return k_->token;
    }
    Result<void, KeystoreError> set(const std::string& secret) override {
        k_->note();
        std::lock_guard lk(k_->mutex);
        k_->token = secret;
        return {};
    }

private:
    std::shared_ptr<NotedKeychain> k_;
};

// The start-up over the windowless shell, the file-backed proxy settings, fakes of the desktop
// and the fake service; the folders are private to the test.
class Startup : public ::testing::Test {
protected:
    // Only the data folder is created, and the settings file is seeded with the user's proxy
    // server so a restore has something to put back.
    Startup() {
        folders = {dir.path() / "data", dir.path() / "logs"};
        std::filesystem::create_directories(folders.data);
        std::ofstream(dir.path() / "internet.json") << "{}";
        store = std::make_shared<FileSettingsStore>(dir.path() / "internet.json");
        store->put(kProxyServer, RegistryValue::string("proxy.corp:3128"));
        proxy = std::make_shared<WindowsSystemProxy>(folders.data, store);
        ::setenv("QUILLMARK_API_BASE", fake.base_url().c_str(), 1);
    }
    // The core is shut down before the members it uses are destroyed, and the variable is unset so
    // later tests start clean.
    ~Startup() override {
        if (core) core->shut_down();
        ::unsetenv("QUILLMARK_API_BASE");
    }
    // An empty keychain future is the default; the core is kept in the fixture so the destructor
    // can shut it down.
    AppCore& start(bool started_minimized = false, std::future<KeychainStores> keychain = {}) {
        auto built = build_app_core(shell, folders,
                                    {.started_minimized = started_minimized,
                                     .keychain = std::move(keychain),
                                     .proxy = proxy,
                                     .clipboard = std::make_shared<fakes::FakeClipboard>(),
                                     .autostart = std::make_shared<fakes::FakeAutostart>(),
                                     .known_folders = std::make_shared<fakes::FakeKnownFolders>(),
                                     .opener = std::make_shared<fakes::FakeUrlOpener>(),
                                     .revealer = std::make_shared<fakes::FakeFileRevealer>()});
        EXPECT_TRUE(built) << (built ? "" : built.error().message);
        core = std::move(*built);
        return *core;
    }

    // Declared first so every path below exists while the others are built; the core is last, so
    // it is the first member destroyed.
    qm::testing::TempDir dir;
    qm::testing::FakeService fake;
    AppFolders folders;
    std::shared_ptr<FileSettingsStore> store;
    std::shared_ptr<WindowsSystemProxy> proxy;
    shell::testing::FakeShell shell;
    std::optional<AppCore> core;
};

TEST_F(Startup, AFirstStartShowsTheWindowWithTheSettingsTheme) {
    auto& c = start();
    EXPECT_TRUE(c.show_at_start);
    EXPECT_FALSE(c.state->recovered_on_start);
    EXPECT_EQ(c.state->api->base_url(), fake.base_url());
    EXPECT_EQ(shell.forced, shell::Theme::Dark); // the default theme
    // No update marker was left, so nothing counts as just updated.
    EXPECT_FALSE(*c.state->lock_just_updated());
}

TEST_F(Startup, ASettingLeftByACrashAndAFinishedUpdateAreTold) {
    // Leaves the proxy switched on as a crashed run would, so the start must restore
    // proxy.corp:3128.
    ASSERT_TRUE(proxy->apply({"127.0.0.1", 21001, {}}));
    std::ofstream(folders.data / "update-pending.txt") << QM_VERSION << "\n";
    std::ofstream(folders.data / "settings.json")
        << R"({"theme":"light","startMinimized":true,"systemProxyKey":7,"apiBase":"https://x.example/api"})";
    auto& c = start(true);
    EXPECT_EQ(store->value(kProxyServer), RegistryValue::string("proxy.corp:3128"));
    EXPECT_TRUE(c.state->recovered_on_start);
    EXPECT_EQ(*c.state->lock_just_updated(), QM_VERSION);
    EXPECT_TRUE(c.show_at_start); // just updated beats minimized
    EXPECT_FALSE(std::filesystem::exists(folders.data / "update-pending.txt"));
    // The holder is not carried into the state; the environment's API base wins, the file keeps
    // its own.
    EXPECT_FALSE(*c.state->lock_system_proxy_key());
    // The key number 7 in the file is not taken up, neither in the state nor in the settings.
    EXPECT_FALSE(c.state->settings().system_proxy_key);
    EXPECT_EQ(c.state->api->base_url(), fake.base_url());
    EXPECT_EQ(c.state->settings().api_base, "https://x.example/api");
    EXPECT_EQ(shell.forced, shell::Theme::Light);
}

TEST_F(Startup, MinimizedByArgumentOrSettingStaysInTheTray) {
    EXPECT_FALSE(start(true).show_at_start);
    // The first core must be shut down and dropped before a second one starts in the same folders.
    core->shut_down();
    core.reset();
    std::ofstream(folders.data / "settings.json") << R"({"startMinimized":true})";
    EXPECT_FALSE(start(false).show_at_start);
}

TEST_F(Startup, TheCommandsAnswerAndClosingFollowsCloseToTray) {
    start();
    shell.page_message(R"({"op":"invoke","command":"app_info","args":{}})");
    // The answer is delivered only once the shell runs the tasks posted to it.
    shell.run_posted();
    ASSERT_EQ(shell.answers.size(), 1u);
    EXPECT_EQ(shell.answers[0].value["apiBase"], fake.base_url());
    // The close button gives false while closing goes to the tray, true once close_to_tray is off.
    EXPECT_FALSE(shell.close_button()); // closeToTray is on by default
    core->state->lock_settings()->close_to_tray = false;
    EXPECT_TRUE(shell.close_button());
}

// The start deletes from the keychain what an earlier run took back, which waits for the keychain,
// up to its time limit when the keyring is slow: never on the main thread, whose loop runs the
// window's loading view meanwhile. The session it deleted is not the one the start takes.
TEST_F(Startup, TheKeychainsCleanUpLeavesTheMainThreadFree) {
    // The replaced-secrets file marks this session as one to delete, and the keychain still holds
    // the same session.
    const StoredCredentials signed_out = StoredCredentials::Session{"access", "refresh"};
    ReplacedSecrets(folders.data / kReplacedSecretsFile)
        .add(kSessionEntryUser, signed_out.to_stored_text());
    auto keychain = std::make_shared<NotedKeychain>();
    keychain->session = signed_out;
    keychain->token = "qml_stored";
    const KeychainProbe probe{.credentials = std::make_shared<NotedCredentials>(keychain),
                              .stored = signed_out,
                              .secrets = std::make_shared<NotedSecrets>(keychain),
                              .token = "qml_stored"};
    // The probe runs behind a future, so the start goes on while the keychain is read and cleaned
    // up elsewhere.
    auto& c = start(false, probe_keychain([probe] { return probe; }, folders.data));
    EXPECT_FALSE(c.state->api->is_logged_in());
    {
        std::lock_guard lk(keychain->mutex);
        EXPECT_EQ(keychain->session, std::nullopt);
    }
    // No keychain call was made on the thread that ran the start.
    EXPECT_FALSE(keychain->called_from(std::this_thread::get_id()));
}

} // namespace
} // namespace qm::app
