// Both stores over a keychain that answers as the test says: a write the person declines moves
// the run into memory; any other failure stays the keychain's.
#include <gtest/gtest.h>

#include "keystore/declinable_stores.hpp"

namespace qm {
namespace {

const StoredCredentials kSession = StoredCredentials::Session{"access", "refresh"};

struct Keychain {
    std::optional<KeystoreError> failure; // what every write answers; none: it works
    int writes = 0;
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
    Result<void, KeystoreError> clear() override { return k_.credentials.clear(); }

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
