#pragma once
// The stores over the desktop keychain (the Secret Service, through libsecret). Every call
// has a short time limit, so that a keychain that does not answer cannot hang the caller.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "keystore/keystore.hpp"

namespace qm {

inline constexpr std::chrono::milliseconds kKeychainTimeout{3000};
inline constexpr std::string_view kSessionEntryUser = "session";
inline constexpr std::string_view kLocalApiTokenEntryUser = "local-api-token";

class KeychainCredentialStore final : public CredentialStore {
public:
    KeychainCredentialStore(std::string service, std::string user,
                            std::chrono::milliseconds timeout = kKeychainTimeout);
    Result<std::optional<StoredCredentials>, KeystoreError> load() override;
    Result<void, KeystoreError> save(const StoredCredentials& credentials) override;
    Result<void, KeystoreError> clear() override;

private:
    std::string service_, user_;
    std::chrono::milliseconds timeout_;
};

class KeychainSecretStore final : public SecretStore {
public:
    KeychainSecretStore(std::string service, std::string user,
                        std::chrono::milliseconds timeout = kKeychainTimeout);
    Result<std::optional<std::string>, KeystoreError> get() override;
    Result<void, KeystoreError> set(const std::string& secret) override;

private:
    std::string service_, user_;
    std::chrono::milliseconds timeout_;
};

namespace keychain_detail {
// Deletes the entry; when the keychain refuses the delete, overwrites it with a text that
// loads as "nothing stored", so that a sign-out still holds after a restart.
Result<void, KeystoreError>
clear_entry(const std::function<Result<void, KeystoreError>()>& remove,
            const std::function<Result<void, KeystoreError>(const std::string&)>& write);
} // namespace keychain_detail

// Start-up choice: the keychain store when a probe read works, else an empty memory store
// (with a warning in the log), with what the probe read, so that the start-up reads the
// keychain once.
struct CredentialProbe {
    std::shared_ptr<CredentialStore> store;
    std::optional<StoredCredentials> stored; // none: nothing stored, or the memory store
};
CredentialProbe probe_credential_store(std::string service);
std::shared_ptr<SecretStore> choose_secret_store(std::string service);

} // namespace qm
