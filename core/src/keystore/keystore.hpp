#pragma once
// Where the signed-in user's credentials and the local API token are kept across restarts.
// The core reaches them only through these two interfaces; every store is usable from any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/stored_credentials.hpp"
#include "util/result.hpp"

namespace qm {

// What a person reads of a keychain failure; the keychain layer's own words go to the log.
inline constexpr std::string_view kKeychainUnreachable =
    "không truy cập được kho mật khẩu của hệ điều hành";

struct KeystoreError {
    // Whether the call met the person, and how that ended. A call that met them is not repeated
    // in the same step: it would only show the same question again.
    enum class Person {
        not_asked,
        declined,   // the keyring's prompt was dismissed (unlock or a new keyring): it stays shut
        unanswered, // the prompt outlived the call's limit, or the exit left it
    };

    std::string message; // the keychain layer's own description
    Person person = Person::not_asked;
    bool no_keychain = false; // no Secret Service to ask: no session bus, or none on it

    bool declined() const { return person == Person::declined; }
    bool person_asked() const { return person != Person::not_asked; }

    // "không truy cập được kho mật khẩu của hệ điều hành: {message}"
    std::string display() const;
};

// What one entry holds, item by item: several keyrings (collections) of a keychain may each hold
// the entry, with a text of its own.
struct EntryItems {
    std::vector<std::string> texts; // of the items open to the client, in the keychain's order
    bool locked = false; // some others are in a locked keyring: what they hold is unknown
};

// Which stored texts are to go.
using StaleText = std::function<bool(const std::string& text)>;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual Result<std::optional<StoredCredentials>, KeystoreError> load() = 0;
    virtual Result<void, KeystoreError> save(const StoredCredentials& credentials) = 0;
    virtual Result<void, KeystoreError> clear() = 0;
    // The person's own sign-out, unlike the clear of an expired session: it asks a keychain the
    // person declined earlier, since what it leaves there would sign them in again.
    virtual Result<void, KeystoreError> sign_out() { return clear(); }
    // Deletes the entry's items whose stored text is stale, those that can go without asking the
    // person, and tells what the entry holds then. A store that keeps one value holds one item.
    virtual Result<EntryItems, KeystoreError> forget(const StaleText& stale);
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual Result<std::optional<std::string>, KeystoreError> get() = 0;
    virtual Result<void, KeystoreError> set(const std::string& secret) = 0;
    // A new secret the person asked for in place of the one in force, unlike the first one made:
    // it asks a keychain the person declined earlier, since the old one there would be taken back.
    virtual Result<void, KeystoreError> replace(const std::string& secret) { return set(secret); }
    // As CredentialStore::forget; an empty secret counts as none.
    virtual Result<EntryItems, KeystoreError> forget(const StaleText& stale);
};

class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<StoredCredentials>, KeystoreError> load() override;
    Result<void, KeystoreError> save(const StoredCredentials& credentials) override;
    Result<void, KeystoreError> clear() override;

private:
    std::mutex mutex_;
    std::optional<StoredCredentials> value_;
};

class MemorySecretStore final : public SecretStore {
public:
    Result<std::optional<std::string>, KeystoreError> get() override;
    Result<void, KeystoreError> set(const std::string& secret) override;

private:
    std::mutex mutex_;
    std::optional<std::string> value_;
};

} // namespace qm
