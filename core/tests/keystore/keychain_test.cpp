// The keychain stores against a real Secret Service: gnome-keyring on a private session bus.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "keystore/declinable_stores.hpp"
#include "keystore/keychain_store.hpp"
#include "peers/child_process.hpp"
#include "peers/keyring_daemon.hpp"
#include "peers/temp_dir.hpp"
#include "util/file.hpp"
#include "util/json.hpp"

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
    // A second keyring beside the login one, as a person may keep; made once for the suite.
    static const std::string& other_keyring() {
        static const std::string path = service_->add_keyring("other");
        return path;
    }
    static KeyringDaemon* service_;
};
KeyringDaemon* Keychain::service_ = nullptr;

constexpr const char* kLoginKeyring = "/org/freedesktop/secrets/collection/login";

// A start of the program over the keychain: its probe, then its stores with the record of
// replaced values in `record`.
struct Start {
    KeychainProbe probe;
    DeclinableStores stores;

    Start(const std::string& service, const std::filesystem::path& record)
        : probe(probe_keychain_stores(service))
        , stores(make_declinable_stores(probe, std::make_shared<ReplacedSecrets>(record))) {}
    std::optional<StoredCredentials> session() { return stores.usable(probe.stored); }
    std::optional<std::string> token() { return stores.secrets->get().value(); }
};

// Whether the record names anything of the entry.
bool recorded(const std::filesystem::path& record, const std::string& entry) {
    auto text = read_file(record);
    if (!text) return false;
    auto json = parse_json(*text);
    return !json || json->contains(entry);
}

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

// A person keeps a second keyring, which holds the program's entry from an earlier time. A write
// replaces the entry there too; where that keyring is locked, the record keeps the old value out
// until it is gone. A start takes the new value, never the old one, whichever the keychain lists
// first.
TEST_F(Keychain, AWriteReplacesTheEntryInEveryKeyring) {
    const std::string& other = other_keyring();
    ASSERT_FALSE(other.empty()) << "no second keyring";
    const StoredCredentials old_session = StoredCredentials::Session{"access-old", "refresh-old"};
    const StoredCredentials new_session = StoredCredentials::Session{"access-new", "refresh-new"};
    struct Case {
        const char* name;
        bool token; // the person's new local API token; else a sign-in's session
        bool other_locked;
    };
    int n = 0;
    for (const auto& c : {Case{"a new token, the other keyring open", true, false},
                          Case{"a new token, the other keyring locked", true, true},
                          Case{"a sign-in, the other keyring open", false, false},
                          Case{"a sign-in, the other keyring locked", false, true}}) {
        SCOPED_TRACE(c.name);
        const std::string service = "com.quillmark.test.across." + std::to_string(++n);
        const std::string entry(c.token ? kLocalApiTokenEntryUser : kSessionEntryUser);
        const std::string old_text = c.token ? "qml_old" : old_session.to_stored_text();
        const std::string new_text = c.token ? "qml_new" : new_session.to_stored_text();
        ASSERT_TRUE(service_->store(other, service, entry, old_text));
        qm::testing::TempDir dir;
        const auto record = dir.path() / kReplacedSecretsFile;
        {
            Start run(service, record);
            if (c.token) {
                ASSERT_EQ(run.token(), "qml_old");
            } else {
                ASSERT_EQ(run.session(), old_session);
            }
            if (c.other_locked) {
                ASSERT_TRUE(service_->lock(other));
            }
            if (c.token) {
                ASSERT_TRUE(run.stores.secrets->replace("qml_new"));
            } else {
                ASSERT_TRUE(run.stores.credentials->save(new_session));
            }
            EXPECT_EQ(service_->texts(kLoginKeyring, service, entry),
                      std::vector<std::string>{new_text});
            if (c.other_locked) {
                EXPECT_TRUE(ReplacedSecrets(record).names(entry, old_text))
                    << "the old value was let go while the locked keyring still holds it";
                EXPECT_FALSE(ReplacedSecrets(record).names(entry, new_text));
            } else {
                EXPECT_EQ(service_->texts(other, service, entry), std::vector<std::string>{})
                    << "the old value stayed in the other keyring";
                EXPECT_FALSE(recorded(record, entry));
            }
        }
        ASSERT_TRUE(service_->unlock(other));
        for (int again = 0; again < 2; ++again) {
            Start next(service, record);
            if (c.token) {
                EXPECT_EQ(next.token(), "qml_new");
            } else {
                EXPECT_EQ(next.session(), new_session);
            }
        }
        EXPECT_EQ(service_->texts(other, service, entry), std::vector<std::string>{});
        EXPECT_EQ(service_->texts(kLoginKeyring, service, entry),
                  std::vector<std::string>{new_text});
        EXPECT_FALSE(recorded(record, entry));
    }
}

// An earlier run's sign-out and new token were left in the keychain, named in the record: the next
// start that reads the keychain deletes them, in whichever keyring they are, and the record forgets
// them. What the record does not name stays: a newer session is the one the start takes.
TEST_F(Keychain, AStartDeletesWhatTheRecordNamesAndKeepsANewerSession) {
    const std::string& other = other_keyring();
    ASSERT_FALSE(other.empty()) << "no second keyring";
    const StoredCredentials old_session = StoredCredentials::Session{"access-old", "refresh-old"};
    const StoredCredentials newer = StoredCredentials::ApiKey{"uk_newer_key_of_the_person"};
    struct Case {
        const char* name;
        std::string old_keyring; // where the signed-out session and old token are
        std::optional<StoredCredentials> newer_session; // in the login keyring
    };
    int n = 0;
    for (const auto& c : {Case{"signed out", kLoginKeyring, std::nullopt},
                          Case{"signed out, in the other keyring", other, std::nullopt},
                          Case{"signed in again since", other, newer}}) {
        SCOPED_TRACE(c.name);
        const std::string service = "com.quillmark.test.left." + std::to_string(++n);
        const std::string session_entry(kSessionEntryUser), token_entry(kLocalApiTokenEntryUser);
        ASSERT_TRUE(
            service_->store(c.old_keyring, service, session_entry, old_session.to_stored_text()));
        ASSERT_TRUE(service_->store(c.old_keyring, service, token_entry, "qml_old"));
        if (c.newer_session) {
            ASSERT_TRUE(service_->store(kLoginKeyring, service, session_entry,
                                        c.newer_session->to_stored_text()));
        }
        qm::testing::TempDir dir;
        const auto record = dir.path() / kReplacedSecretsFile;
        {
            ReplacedSecrets earlier(record);
            earlier.add(session_entry, old_session.to_stored_text());
            earlier.add(token_entry, "qml_old");
        }
        Start start(service, record);
        EXPECT_EQ(start.session(), c.newer_session);
        EXPECT_EQ(start.token(), std::nullopt);
        for (const auto& keyring : {std::string(kLoginKeyring), other}) {
            const auto sessions = service_->texts(keyring, service, session_entry);
            if (keyring == kLoginKeyring && c.newer_session) {
                EXPECT_EQ(sessions, std::vector<std::string>{c.newer_session->to_stored_text()});
            } else {
                EXPECT_EQ(sessions, std::vector<std::string>{})
                    << "a signed-out session stayed in " << keyring;
            }
            EXPECT_EQ(service_->texts(keyring, service, token_entry), std::vector<std::string>{})
                << "a replaced token stayed in " << keyring;
        }
        EXPECT_FALSE(recorded(record, session_entry));
        EXPECT_FALSE(recorded(record, token_entry));
    }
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
