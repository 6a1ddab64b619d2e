// Both stores over a keychain that answers as the test says: a write the person declines moves
// the run into memory; any other failure stays the keychain's.
#include <gtest/gtest.h>

#include <filesystem>

#include "keystore/declinable_stores.hpp"
#include "peers/temp_dir.hpp"

namespace qm {
namespace {

const StoredCredentials kSession = StoredCredentials::Session{"access", "refresh"};

struct Keychain {
    std::optional<KeystoreError> failure; // what every write answers; none: it works
    int writes = 0;
    int deletes = 0;
    MemoryCredentialStore credentials;
    MemorySecretStore secrets;
};

class KeychainCredentials final : public CredentialStore {
public:
    explicit KeychainCredentials(Keychain& k)
        : k_(k) {}
    Result<std::optional<StoredCredentials>, KeystoreError> load() override {
        return k_.credentials.load();
    }
    Result<void, KeystoreError> save(const StoredCredentials& c) override {
        ++k_.writes;
        if (k_.failure) return std::unexpected(*k_.failure);
        return k_.credentials.save(c);
    }
    Result<void, KeystoreError> clear() override {
        ++k_.deletes;
        if (k_.failure) return std::unexpected(*k_.failure);
        return k_.credentials.clear();
    }

private:
    Keychain& k_;
};

class KeychainSecrets final : public SecretStore {
public:
    explicit KeychainSecrets(Keychain& k)
        : k_(k) {}
    Result<std::optional<std::string>, KeystoreError> get() override { return k_.secrets.get(); }
    Result<void, KeystoreError> set(const std::string& s) override {
        ++k_.writes;
        if (k_.failure) return std::unexpected(*k_.failure);
        return k_.secrets.set(s);
    }

private:
    Keychain& k_;
};

TEST(DeclinableStores, AWriteOnlyTheDeclinedOneMovesTheRunIntoMemory) {
    using Person = KeystoreError::Person;
    struct Case {
        const char* name;
        KeystoreError failure;
        bool in_memory;
    };
    for (const auto& c : {Case{"declined", {"the keyring's prompt was dismissed", Person::declined}, true},
                          Case{"unanswered", {"not answered within 120 s", Person::unanswered}, false},
                          Case{"service error", {"no such interface"}, false}}) {
        SCOPED_TRACE(c.name);
        Keychain keychain;
        keychain.failure = c.failure;
        auto stores = make_declinable_stores(std::make_shared<KeychainCredentials>(keychain),
                                             std::make_shared<KeychainSecrets>(keychain));
        auto saved = stores.credentials->save(kSession);
        EXPECT_EQ(saved.has_value(), c.in_memory);
        if (!c.in_memory) {
            EXPECT_EQ(saved.error().message, c.failure.message);
            continue;
        }
        EXPECT_EQ(stores.credentials->load().value(), kSession);
        // The token follows without asking the keychain again.
        ASSERT_TRUE(stores.secrets->set("qml_token"));
        EXPECT_EQ(stores.secrets->get().value(), "qml_token");
        EXPECT_EQ(keychain.writes, 1);
        EXPECT_EQ(keychain.secrets.get().value(), std::nullopt);
        ASSERT_TRUE(stores.credentials->clear());
        EXPECT_EQ(stores.credentials->load().value(), std::nullopt);
    }
}

// A sign-out and a new token are the person's own: they reach the keychain even after an
// earlier decline, and what they could not remove there is never taken back by a later start.
// A new token that could not be stored leaves the old one in force, at the next start too.
TEST(DeclinableStores, WhatThePersonTookBackIsNotTakenBackByALaterStart) {
    using Person = KeystoreError::Person;
    enum class Act { sign_out, new_token };
    struct Case {
        const char* name;
        Act act;
        bool declined_earlier;
        std::optional<KeystoreError> keychain; // none: the keychain does it
        bool act_succeeds;
        std::optional<std::string> token_next_start; // for a new token
    };
    const KeystoreError declined{"the keyring's prompt was dismissed", Person::declined};
    const KeystoreError unanswered{"not answered within 120 s", Person::unanswered};
    const KeystoreError broken{"no such interface"};
    const Case cases[] = {
        {"sign-out, done", Act::sign_out, false, std::nullopt, true, {}},
        {"sign-out, done after a decline", Act::sign_out, true, std::nullopt, true, {}},
        {"sign-out, declined", Act::sign_out, false, declined, true, {}},
        {"sign-out, declined again", Act::sign_out, true, declined, true, {}},
        {"sign-out, unanswered", Act::sign_out, false, unanswered, false, {}},
        {"sign-out, keychain broken", Act::sign_out, false, broken, false, {}},
        {"new token, stored", Act::new_token, false, std::nullopt, true, "qml_new"},
        {"new token, stored after a decline", Act::new_token, true, std::nullopt, true, "qml_new"},
        {"new token, declined", Act::new_token, false, declined, true, std::nullopt},
        {"new token, declined again", Act::new_token, true, declined, true, std::nullopt},
        {"new token, unanswered", Act::new_token, false, unanswered, false, "qml_old"},
        {"new token, keychain broken", Act::new_token, false, broken, false, "qml_old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::testing::TempDir dir;
        const auto record = dir.path() / "replaced-secrets.json";
        Keychain keychain;
        ASSERT_TRUE(keychain.credentials.save(kSession));
        ASSERT_TRUE(keychain.secrets.set("qml_old"));
        {
            auto run = make_declinable_stores(std::make_shared<KeychainCredentials>(keychain),
                                              std::make_shared<KeychainSecrets>(keychain),
                                              std::make_shared<ReplacedSecrets>(record));
            ASSERT_EQ(run.usable(kSession), kSession);
            ASSERT_EQ(run.secrets->get().value(), "qml_old");
            if (c.declined_earlier) {
                keychain.failure = declined;
                ASSERT_TRUE(run.credentials->save(StoredCredentials::Session{"a2", "r2"}));
            }
            keychain.failure = c.keychain;
            const int asked = keychain.writes + keychain.deletes;
            auto done = c.act == Act::sign_out ? run.credentials->sign_out()
                                               : run.secrets->replace("qml_new");
            EXPECT_EQ(done.has_value(), c.act_succeeds);
            EXPECT_EQ(keychain.writes + keychain.deletes, asked + 1) << "the keychain was not asked";
            if (c.act == Act::sign_out) {
                EXPECT_EQ(run.credentials->load().value(), std::nullopt);
            } else if (c.act_succeeds) {
                EXPECT_EQ(run.secrets->get().value(), "qml_new");
            }
        }
        // The next start, with the keychain open.
        keychain.failure.reset();
        auto next = make_declinable_stores(std::make_shared<KeychainCredentials>(keychain),
                                           std::make_shared<KeychainSecrets>(keychain),
                                           std::make_shared<ReplacedSecrets>(record));
        if (c.act == Act::sign_out) {
            EXPECT_EQ(next.usable(keychain.credentials.load().value()), std::nullopt);
            EXPECT_EQ(next.credentials->load().value(), std::nullopt);
        } else {
            EXPECT_EQ(next.secrets->get().value(), c.token_next_start);
        }
    }
}

// Once the keychain holds a value of the person's again, the record of that entry goes: a session
// signed in again with the same user API key is kept.
TEST(DeclinableStores, ASignInAfterAnUnfinishedSignOutIsKept) {
    qm::testing::TempDir dir;
    const auto record = dir.path() / "replaced-secrets.json";
    const StoredCredentials key = StoredCredentials::ApiKey{"uk_same"};
    Keychain keychain;
    ASSERT_TRUE(keychain.credentials.save(key));
    {
        auto run = make_declinable_stores(std::make_shared<KeychainCredentials>(keychain),
                                          std::make_shared<KeychainSecrets>(keychain),
                                          std::make_shared<ReplacedSecrets>(record));
        ASSERT_EQ(run.usable(key), key);
        keychain.failure = KeystoreError{"not answered within 120 s", KeystoreError::Person::unanswered};
        EXPECT_FALSE(run.credentials->sign_out());
        keychain.failure.reset();
        ASSERT_TRUE(run.credentials->save(key));
    }
    auto next = make_declinable_stores(std::make_shared<KeychainCredentials>(keychain),
                                       std::make_shared<KeychainSecrets>(keychain),
                                       std::make_shared<ReplacedSecrets>(record));
    EXPECT_EQ(next.usable(keychain.credentials.load().value()), key);
}

TEST(DeclinableStores, AWorkingKeychainKeepsEverything) {
    Keychain keychain;
    auto stores = make_declinable_stores(std::make_shared<KeychainCredentials>(keychain),
                                         std::make_shared<KeychainSecrets>(keychain));
    ASSERT_TRUE(stores.credentials->save(kSession));
    ASSERT_TRUE(stores.secrets->set("qml_token"));
    EXPECT_EQ(keychain.credentials.load().value(), kSession);
    EXPECT_EQ(keychain.secrets.get().value(), "qml_token");
}

} // namespace
} // namespace qm
