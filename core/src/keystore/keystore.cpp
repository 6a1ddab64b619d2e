#include "keystore/keystore.hpp"

namespace qm {

std::string KeystoreError::display() const {
    return std::string(kKeychainUnreachable) + ": " + message;
}

Result<std::optional<StoredCredentials>, KeystoreError> MemoryCredentialStore::load() {
    std::lock_guard lk(mutex_);
    return value_;
}

Result<void, KeystoreError> MemoryCredentialStore::save(const StoredCredentials& credentials) {
    std::lock_guard lk(mutex_);
    value_ = credentials;
    return {};
}

Result<void, KeystoreError> MemoryCredentialStore::clear() {
    std::lock_guard lk(mutex_);
    value_.reset();
    return {};
}

Result<std::optional<std::string>, KeystoreError> MemorySecretStore::get() {
    std::lock_guard lk(mutex_);
    return value_;
}

Result<void, KeystoreError> MemorySecretStore::set(const std::string& secret) {
    std::lock_guard lk(mutex_);
    value_ = secret;
    return {};
}

} // namespace qm
