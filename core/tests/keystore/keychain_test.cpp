// The keychain stores against a real Secret Service: gnome-keyring on a private session bus.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "keystore/keychain_store.hpp"
#include "peers/child_process.hpp"
#include "peers/temp_dir.hpp"

namespace qm {
namespace {
using namespace std::chrono_literals;
using qm::testing::ChildProcess;

// Runs first: without any session bus the keychain fails fast and start-up falls back to memory.
TEST(KeychainUnavailable, FallsBackToMemoryStores) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qm-no-bus", 1);
    KeychainCredentialStore store("com.quillmark.test", "session");
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().message.empty());
    EXPECT_TRUE(std::dynamic_pointer_cast<MemoryCredentialStore>(
        choose_credential_store("com.quillmark.test")));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<MemorySecretStore>(choose_secret_store("com.quillmark.test")));
}

// gnome-keyring, unlocked with a throwaway password, under dbus-run-session with a bus that
// activates nothing on its own (so a missing keyring cannot be hidden by auto-start).
class KeyringDaemon {
public:
    KeyringDaemon() {
        if (!qm::testing::have_program("dbus-run-session") ||
            !qm::testing::have_program("gnome-keyring-daemon")) {
            why_not_ = "dbus-run-session or gnome-keyring-daemon is not installed";
            return;
        }
        const auto root = dir_.path();
        for (const char* sub : {"home", "run", "services", "data", "config", "cache"})
            std::filesystem::create_directories(root / sub);
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        std::ofstream(root / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><keep_umask/>\n"
            << "<listen>unix:tmpdir=" << root.string() << "</listen><auth>EXTERNAL</auth>\n"
            << "<servicedir>" << (root / "services").string() << "</servicedir>\n"
            << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        const std::string script =
            "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '" + (root / "addr.tmp").string() +
            "' && mv '" + (root / "addr.tmp").string() + "' '" + (root / "addr").string() +
            "'; echo $$ > '" + (root / "pid").string() +
            "'; exec gnome-keyring-daemon --foreground --unlock --components=secrets";
        process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
            .argv = {"dbus-run-session", "--config-file=" + (root / "bus.conf").string(), "--",
                     "sh", "-c", script},
            .env = {{"HOME", (root / "home").string()},
                    {"XDG_RUNTIME_DIR", (root / "run").string()},
                    {"XDG_DATA_HOME", (root / "data").string()},
                    {"XDG_CONFIG_HOME", (root / "config").string()},
                    {"XDG_CACHE_HOME", (root / "cache").string()}},
            .output = root / "keyring.log",
            .stdin_text = "throwaway-test-password",
        });
        for (int i = 0; i < 100 && !std::filesystem::exists(root / "pid"); ++i)
            std::this_thread::sleep_for(50ms);
        for (int i = 0; i < 100 && !std::filesystem::exists(root / "addr"); ++i)
            std::this_thread::sleep_for(50ms);
        if (!std::filesystem::exists(root / "addr") || !std::filesystem::exists(root / "pid")) {
            why_not_ = "the session bus did not start";
            return;
        }
        std::ifstream(root / "pid") >> daemon_pid_;
        std::string address;
        std::getline(std::ifstream(root / "addr"), address);
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // Ready once a write goes through (the daemon needs a moment to own its name).
        KeychainSecretStore probe("com.quillmark.test.ready", "probe", 1000ms);
        for (int i = 0; i < 50; ++i) {
            if (probe.set("ready")) return;
            std::this_thread::sleep_for(100ms);
        }
        why_not_ = "gnome-keyring did not answer on the session bus";
    }
    ~KeyringDaemon() {
        if (daemon_pid_ > 0) {
            ::kill(daemon_pid_, SIGCONT);
            ::kill(daemon_pid_, SIGTERM); // its bus, and dbus-run-session with it, end when it does
        }
        if (process_) process_->wait(5s);
    }
    const std::string& why_not() const { return why_not_; }
    pid_t daemon_pid() const { return daemon_pid_; }

private:
    qm::testing::TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    pid_t daemon_pid_ = 0;
    std::string why_not_;
};

class Keychain : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new KeyringDaemon(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        if (!service_->why_not().empty())
            GTEST_SKIP() << "no Secret Service for this test: " << service_->why_not();
    }
    static KeyringDaemon* service_;
};
KeyringDaemon* Keychain::service_ = nullptr;

TEST_F(Keychain, CredentialsRoundTrip) {
    KeychainCredentialStore store("com.quillmark.test", "session");
    EXPECT_EQ(store.load().value(), std::nullopt);
    EXPECT_TRUE(store.clear()); // nothing to delete is fine

    const StoredCredentials session = StoredCredentials::Session{"acc\"ess", "réfresh"};
    ASSERT_TRUE(store.save(session));
    EXPECT_EQ(store.load().value(), session);
    // Another store object on the same entry sees it: nothing is cached.
    EXPECT_EQ(KeychainCredentialStore("com.quillmark.test", "session").load().value(), session);
    // Entries are told apart by service and user.
    EXPECT_EQ(KeychainCredentialStore("com.quillmark.other", "session").load().value(),
              std::nullopt);

    ASSERT_TRUE(store.save(StoredCredentials::ApiKey{"key-1"}));
    EXPECT_EQ(store.load().value(), StoredCredentials(StoredCredentials::ApiKey{"key-1"}));
    ASSERT_TRUE(store.clear());
    EXPECT_EQ(store.load().value(), std::nullopt);
}

TEST_F(Keychain, UnreadableEntryLoadsAsSignedOutAndIsLeftAlone) {
    KeychainSecretStore raw("com.quillmark.test", "broken");
    ASSERT_TRUE(raw.set(R"({"kind":"SESSION","accessToken":"a","refreshToken":"r"})"));
    KeychainCredentialStore store("com.quillmark.test", "broken");
    EXPECT_EQ(store.load().value(), std::nullopt);
    EXPECT_EQ(raw.get().value(), R"({"kind":"SESSION","accessToken":"a","refreshToken":"r"})");
}

TEST_F(Keychain, SecretStore) {
    KeychainSecretStore store("com.quillmark.test", "local-api-token");
    EXPECT_EQ(store.get().value(), std::nullopt);
    ASSERT_TRUE(store.set("qml_token"));
    EXPECT_EQ(store.get().value(), "qml_token");
    ASSERT_TRUE(store.set(""));
    EXPECT_EQ(store.get().value(), std::nullopt); // an empty token counts as none
    EXPECT_TRUE(
        std::dynamic_pointer_cast<KeychainSecretStore>(choose_secret_store("com.quillmark.test")));
    EXPECT_TRUE(std::dynamic_pointer_cast<KeychainCredentialStore>(
        choose_credential_store("com.quillmark.test")));
}

// A Secret Service that stops answering makes calls fail within their time limit.
TEST_F(Keychain, StuckServiceTimesOut) {
    KeychainSecretStore store("com.quillmark.test", "stuck", 300ms);
    ASSERT_TRUE(store.set("v"));
    ASSERT_EQ(::kill(service_->daemon_pid(), SIGSTOP), 0);
    auto result = store.get();
    ::kill(service_->daemon_pid(), SIGCONT);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("did not answer"), std::string::npos)
        << result.error().message;
    // It answers again once it runs.
    KeychainSecretStore patient("com.quillmark.test", "stuck", 3000ms);
    EXPECT_EQ(patient.get().value(), "v");
}

} // namespace
} // namespace qm

#include <libsecret/secret.h>

namespace qm {
namespace {

// Last, since it leaves the keyring locked: a locked entry is an error, never "nothing stored",
// or the user would be silently signed out.
TEST_F(Keychain, LockedEntryIsAnErrorNotAbsence) {
    KeychainCredentialStore store("com.quillmark.test", "locked");
    ASSERT_TRUE(store.save(StoredCredentials::ApiKey{"k"}));
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    GList* collections = secret_service_get_collections(service);
    ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 1)
        << (error ? error->message : "");
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);

    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find("locked"), std::string::npos) << loaded.error().message;
}

} // namespace
} // namespace qm
