/*
 * Supplies the default forget of both store interfaces, built only from their load and clear or
 * get and set calls, and the in-memory stores, whose calls each hold the store's own mutex for the
 * whole read or write.
 */
#include "keystore/keystore.hpp"

namespace qm {

std::string KeystoreError::display() const {
    return std::string(kKeychainUnreachable) + ": " + message;
}

// The stored text is judged in its keychain form, as to_stored_text writes it. A clear that fails
// leaves the text reported as still held rather than passing the clear's error on.
Result<EntryItems, KeystoreError> CredentialStore::forget(const StaleText& stale) {
    auto loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return EntryItems{};
    auto text = (*loaded)->to_stored_text();
    if (stale(text) && clear()) return EntryItems{};
    return EntryItems{{std::move(text)}};
}

Result<EntryItems, KeystoreError> SecretStore::forget(const StaleText& stale) {
    auto got = get();
    if (!got) return std::unexpected(got.error());
    if (!*got || (*got)->empty()) return EntryItems{};
    // Setting the empty string is how a one-value secret store deletes, since an empty secret
    // counts as none.
    if (stale(**got) && set("")) return EntryItems{};
    // The one item comes back with locked left false, as a single value is never split across
    // keyrings.
    return EntryItems{{std::move(**got)}};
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
