// The keychain stores against a real Secret Service: gnome-keyring on a private session bus.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "keystore/keychain_store.hpp"
#include "peers/child_process.hpp"
#include "peers/keyring_daemon.hpp"
#include "peers/temp_dir.hpp"

namespace qm {
namespace {
using namespace std::chrono_literals;
using qm::testing::ChildProcess;
using qm::testing::KeyringDaemon;

// Runs first: without any session bus the keychain fails fast and start-up is told it read
// nothing, so that the run keeps to memory.
TEST(KeychainUnavailable, TheProbeSaysTheKeychainWasNotRead) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qm-no-bus", 1);
    KeychainCredentialStore store("com.quillmark.test", "session");
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().message.empty());
    EXPECT_TRUE(loaded.error().no_keychain) << loaded.error().message;
    auto chosen = probe_keychain_stores("com.quillmark.test");
    ASSERT_TRUE(chosen.unread);
    EXPECT_FALSE(chosen.unread->person_asked());
    EXPECT_EQ(chosen.stored, std::nullopt);
}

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
    // The start-up's probe hands on what it read, for the service client to take.
    auto probe = probe_keychain_stores("com.quillmark.test");
    EXPECT_TRUE(std::dynamic_pointer_cast<KeychainCredentialStore>(probe.credentials));
    EXPECT_EQ(probe.stored, session);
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
    auto chosen = probe_keychain_stores("com.quillmark.test");
    EXPECT_FALSE(chosen.unread.has_value());
    EXPECT_TRUE(std::dynamic_pointer_cast<KeychainSecretStore>(chosen.secrets));
    EXPECT_TRUE(std::dynamic_pointer_cast<KeychainCredentialStore>(chosen.credentials));
}

// A Secret Service that stops answering makes calls fail within their time limit.
TEST_F(Keychain, StuckServiceTimesOut) {
    KeychainSecretStore store("com.quillmark.test", "stuck", {300ms});
    ASSERT_TRUE(store.set("v"));
    ASSERT_EQ(::kill(service_->daemon_pid(), SIGSTOP), 0);
    auto result = store.get();
    ::kill(service_->daemon_pid(), SIGCONT);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("did not answer"), std::string::npos)
        << result.error().message;
    EXPECT_FALSE(result.error().no_keychain) << "a keychain that is slow is still there";
    // It answers again once it runs.
    KeychainSecretStore patient("com.quillmark.test", "stuck", {3000ms});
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
