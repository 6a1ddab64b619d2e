#include "keystore/declinable_stores.hpp"

#include <atomic>

#include "logging/logging.hpp"

namespace qm {

namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("keystore");
    return logger;
}

// What both stores share: the keychain's, and memory once the person declined.
class Shared {
public:
    Shared(std::shared_ptr<CredentialStore> credentials, std::shared_ptr<SecretStore> secrets)
        : keychain_credentials(std::move(credentials))
        , keychain_secrets(std::move(secrets)) {}

    bool in_memory() const { return declined_.load(); }

    // The start-up's warnings, once, whichever write met the refusal first.
    void decline(const KeystoreError& why) {
        if (declined_.exchange(true)) return;
        logs().warn("OS keychain unavailable, session will not persist: {}", why.display());
        logs().warn("OS keychain unavailable, local API token will change on restart: {}",
                    why.display());
    }

    const std::shared_ptr<CredentialStore> keychain_credentials;
    const std::shared_ptr<SecretStore> keychain_secrets;
    MemoryCredentialStore memory_credentials;
    MemorySecretStore memory_secrets;

private:
    std::atomic<bool> declined_{false};
};

// One write: to the keychain while the person lets it, else, and from then on, to memory.
template <class Write, class InMemory>
Result<void, KeystoreError> write_through(Shared& shared, Write write, InMemory in_memory) {
    if (shared.in_memory()) return in_memory();
    auto written = write();
    if (written || !written.error().declined()) return written;
    shared.decline(written.error());
    return in_memory();
}

class Credentials final : public CredentialStore {
public:
    explicit Credentials(std::shared_ptr<Shared> shared)
        : shared_(std::move(shared)) {}
    Result<std::optional<StoredCredentials>, KeystoreError> load() override {
        return shared_->in_memory() ? shared_->memory_credentials.load()
                                    : shared_->keychain_credentials->load();
    }
    Result<void, KeystoreError> save(const StoredCredentials& credentials) override {
        return write_through(
            *shared_, [&] { return shared_->keychain_credentials->save(credentials); },
            [&] { return shared_->memory_credentials.save(credentials); });
    }
    // A refused delete is not a reason to stop asking: the entry would outlive the sign-out.
    Result<void, KeystoreError> clear() override {
        return shared_->in_memory() ? shared_->memory_credentials.clear()
                                    : shared_->keychain_credentials->clear();
    }

private:
    std::shared_ptr<Shared> shared_;
};

class Secrets final : public SecretStore {
public:
    explicit Secrets(std::shared_ptr<Shared> shared)
        : shared_(std::move(shared)) {}
    Result<std::optional<std::string>, KeystoreError> get() override {
        return shared_->in_memory() ? shared_->memory_secrets.get()
                                    : shared_->keychain_secrets->get();
    }
    Result<void, KeystoreError> set(const std::string& secret) override {
        return write_through(
            *shared_, [&] { return shared_->keychain_secrets->set(secret); },
            [&] { return shared_->memory_secrets.set(secret); });
    }

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace

DeclinableStores make_declinable_stores(std::shared_ptr<CredentialStore> credentials,
                                        std::shared_ptr<SecretStore> secrets) {
    auto shared = std::make_shared<Shared>(std::move(credentials), std::move(secrets));
    return {std::make_shared<Credentials>(shared), std::make_shared<Secrets>(shared)};
}

} // namespace qm
