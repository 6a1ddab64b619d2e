#pragma once
// The stores over the desktop keychain (the Secret Service, through libsecret). A locked keyring
// is asked to unlock, and one not yet made to be made, through the keyring's own prompt; while
// that prompt is open the call waits for the person, up to their limit. Otherwise every call has a
// short time limit, so that a keychain that does not answer cannot hang the caller. A delete whose
// caller left at the person's limit is still made once they answer, unless the entry was written
// in between. An entry may be held by several keyrings: reads and writes take the default one's,
// or the first unlocked; `forget` reaches them all.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "keystore/keystore.hpp"

namespace qm {

inline constexpr std::chrono::milliseconds kKeychainTimeout{3000};
// As long as a person may take to type a keyring password.
inline constexpr std::chrono::milliseconds kKeychainPromptTimeout{120000};
inline constexpr std::string_view kSessionEntryUser = "session";
inline constexpr std::string_view kLocalApiTokenEntryUser = "local-api-token";

struct KeychainLimits {
    KeychainLimits(std::chrono::milliseconds answer = kKeychainTimeout,
                   std::chrono::milliseconds prompt = kKeychainPromptTimeout)
        : answer(answer)
        , prompt(prompt) {}
    std::chrono::milliseconds answer; // for the service, between prompts
    std::chrono::milliseconds prompt; // for the person, while the keyring's prompt is open
};

class KeychainCredentialStore final : public CredentialStore {
public:
    KeychainCredentialStore(std::string service, std::string user, KeychainLimits limits = {});
    Result<std::optional<StoredCredentials>, KeystoreError> load() override;
    Result<void, KeystoreError> save(const StoredCredentials& credentials) override;
    Result<void, KeystoreError> clear() override;
    // In every keyring that holds the entry; those locked are left as they are.
    Result<EntryItems, KeystoreError> forget(const StaleText& stale) override;

private:
    std::string service_, user_;
    KeychainLimits limits_;
};

class KeychainSecretStore final : public SecretStore {
public:
    KeychainSecretStore(std::string service, std::string user, KeychainLimits limits = {});
    Result<std::optional<std::string>, KeystoreError> get() override;
    Result<void, KeystoreError> set(const std::string& secret) override;
    Result<EntryItems, KeystoreError> forget(const StaleText& stale) override;

private:
    std::string service_, user_;
    KeychainLimits limits_;
};

// For the exit, which must not wait for a person: a call waiting for the service is cancelled,
// one waiting for the person acts no more and its prompt is dismissed (but an unlock's, which
// gnome-keyring cannot take back, stays to the person), and any call made afterwards fails at
// once. Each caller is answered with an error. Any thread.
void end_keychain_calls_at_exit();

// Told whenever the first keyring prompt of the program opens (true) and the last one closes
// (false); at once when one is open already. From the thread making the call: the observer must
// be quick. An empty function stops it.
void observe_keychain_prompts(std::function<void(bool open)> observer);

namespace keychain_detail {
// Deletes the entry; when the keychain refuses the delete, overwrites it with a text that
// loads as "nothing stored", so that a sign-out still holds after a restart. A delete that met
// the person (a dismissed or an unanswered prompt) is not followed by a write that would ask
// them again.
Result<void, KeystoreError>
clear_entry(const std::function<Result<void, KeystoreError>()>& remove,
            const std::function<Result<void, KeystoreError>(const std::string&)>& write);
} // namespace keychain_detail

// The start-up's read of both entries, with the stores over them and what it read, so that the
// start-up reads the keychain once. The probes run one after the other, so that a locked keyring
// is asked once; when it stays locked (or does not answer) for the session, the token is not
// asked for again. Then `unread` says why (with a warning in the log): the run keeps both in
// memory, and what the keychain holds is not known to it. A token that could not be read after
// the session was has `token_unread` say why (with the token's warning): the token alone is kept
// in memory.
struct KeychainProbe {
    std::shared_ptr<CredentialStore> credentials;
    std::optional<StoredCredentials> stored; // none: nothing stored, or not read
    std::shared_ptr<SecretStore> secrets;
    std::optional<std::string> token; // none: nothing stored, or not read
    std::optional<KeystoreError> unread;
    std::optional<KeystoreError> token_unread;
};
KeychainProbe probe_keychain_stores(std::string service, KeychainLimits limits = {});

} // namespace qm
