#include "keystore/declinable_stores.hpp"

#include <atomic>
#include <mutex>

#include "keystore/keychain_store.hpp"
#include "logging/logging.hpp"

namespace qm {

namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("keystore");
    return logger;
}

} // namespace

// What both stores share: the keychain's, memory once the person declined, and what the keychain's
// entries are known to hold, for the record of what the person replaced.
class DeclinableShared {
public:
    // What this run knows of an entry's value in the keychain.
    struct Held {
        bool known = true;                // false: never read (the keychain was shut at the start)
        std::optional<std::string> value; // none: nothing there
    };

    DeclinableShared(std::shared_ptr<CredentialStore> credentials,
                     std::shared_ptr<SecretStore> secrets,
                     std::shared_ptr<ReplacedSecrets> replaced, bool read_at_start)
        : keychain_credentials(std::move(credentials))
        , keychain_secrets(std::move(secrets))
        , replaced(std::move(replaced))
        , declined_(!read_at_start)
        , session_{.known = read_at_start}
        , token_{.known = read_at_start} {}

    bool in_memory() const { return declined_.load(); }

    // The start-up's warnings, once, whichever call met the refusal first.
    void decline(const KeystoreError& why) {
        if (declined_.exchange(true)) return;
        logs().warn("OS keychain unavailable, session will not persist: {}", why.display());
        logs().warn("OS keychain unavailable, local API token will change on restart: {}",
                    why.display());
    }

    Held held(std::string_view entry) {
        std::lock_guard lk(mutex_);
        return of(entry);
    }
    // Read there: a value the person took back earlier is as good as none.
    bool read(std::string_view entry, const std::string& value) {
        {
            std::lock_guard lk(mutex_);
            of(entry) = {.known = true, .value = value};
        }
        return !replaced->names(entry, value);
    }
    // Written there, or deleted: whatever the entry held before is gone from it. Only what reached
    // the keychain itself says so: a write kept in memory leaves the record as it was.
    void written(std::string_view entry, std::optional<std::string> value) {
        {
            std::lock_guard lk(mutex_);
            of(entry) = {.known = true, .value = std::move(value)};
        }
        replaced->settle(entry);
    }

    const std::shared_ptr<CredentialStore> keychain_credentials;
    const std::shared_ptr<SecretStore> keychain_secrets;
    const std::shared_ptr<ReplacedSecrets> replaced;
    MemoryCredentialStore memory_credentials;
    MemorySecretStore memory_secrets;

private:
    Held& of(std::string_view entry) { return entry == kSessionEntryUser ? session_ : token_; }

    std::atomic<bool> declined_;
    std::mutex mutex_;
    Held session_;
    Held token_;
};

namespace {

// One write: to the keychain while the person lets it, else, and from then on, to memory.
template <class Write, class InMemory>
Result<void, KeystoreError> write_through(DeclinableShared& shared, Write write,
                                          InMemory in_memory) {
    if (shared.in_memory()) return in_memory();
    auto written = write();
    if (written || !written.error().declined()) return written;
    shared.decline(written.error());
    return in_memory();
}

// The person's own act on an entry: it asks the keychain even after a decline, or when the run
// never read it. What the entry held (or, unread, whatever it holds) is recorded as replaced
// first, so that neither a refusal nor the end of the program before the keychain answers lets a
// later start take it back. A run in memory holds the act there whatever the keychain answers. Else
// a sign-out holds in the window whatever the keychain answers; a new token that could not be
// stored leaves the old one in force (a write acts no more once reported as failed), and so not
// replaced.
enum class OnFailure { stays_done, old_stays };

template <class Act, class InMemory>
Result<void, KeystoreError> persons_act(DeclinableShared& shared, std::string_view entry, Act act,
                                        InMemory in_memory, std::optional<std::string> now_held,
                                        OnFailure on_failure) {
    const auto old = shared.held(entry);
    const bool recorded_before = old.value && shared.replaced->names(entry, *old.value);
    if (!old.known)
        shared.replaced->add_unknown(entry);
    else if (old.value)
        shared.replaced->add(entry, *old.value);
    auto done = act();
    if (done) {
        shared.written(entry, std::move(now_held));
        if (shared.in_memory()) (void)in_memory();
        return done;
    }
    if (shared.in_memory() || done.error().declined()) {
        if (shared.in_memory())
            logs().warn("the keychain's {} entry stays as it was, and is not used by a later "
                        "start: {}",
                        entry, done.error().display());
        shared.decline(done.error());
        return in_memory();
    }
    if (old.value && !recorded_before && on_failure == OnFailure::old_stays)
        shared.replaced->remove(entry, *old.value);
    return done;
}

class Credentials final : public CredentialStore {
public:
    explicit Credentials(std::shared_ptr<DeclinableShared> shared)
        : shared_(std::move(shared)) {}
    Result<std::optional<StoredCredentials>, KeystoreError> load() override {
        if (shared_->in_memory()) return shared_->memory_credentials.load();
        auto loaded = shared_->keychain_credentials->load();
        if (loaded && *loaded && !shared_->read(kSessionEntryUser, (*loaded)->to_stored_text()))
            return std::nullopt;
        return loaded;
    }
    Result<void, KeystoreError> save(const StoredCredentials& credentials) override {
        return write_through(
            *shared_,
            [&] {
                auto saved = shared_->keychain_credentials->save(credentials);
                if (saved) shared_->written(kSessionEntryUser, credentials.to_stored_text());
                return saved;
            },
            [&] { return shared_->memory_credentials.save(credentials); });
    }
    // An expired session is the program's own clear, like its writes: the keychain's while the
    // run uses it (a keyring locked since the start asks to unlock), memory once declined. The
    // copy left behind by a decline is of no use to anyone, and not recorded.
    Result<void, KeystoreError> clear() override {
        return write_through(
            *shared_,
            [&] {
                auto cleared = shared_->keychain_credentials->clear();
                if (cleared) shared_->written(kSessionEntryUser, std::nullopt);
                return cleared;
            },
            [&] { return shared_->memory_credentials.clear(); });
    }
    Result<void, KeystoreError> sign_out() override {
        return persons_act(
            *shared_, kSessionEntryUser, [&] { return shared_->keychain_credentials->sign_out(); },
            [&] { return shared_->memory_credentials.clear(); }, std::nullopt,
            OnFailure::stays_done);
    }

private:
    std::shared_ptr<DeclinableShared> shared_;
};

class Secrets final : public SecretStore {
public:
    explicit Secrets(std::shared_ptr<DeclinableShared> shared)
        : shared_(std::move(shared)) {}
    Result<std::optional<std::string>, KeystoreError> get() override {
        if (shared_->in_memory()) return shared_->memory_secrets.get();
        auto got = shared_->keychain_secrets->get();
        if (got && *got && !shared_->read(kLocalApiTokenEntryUser, **got)) return std::nullopt;
        return got;
    }
    Result<void, KeystoreError> set(const std::string& secret) override {
        return write_through(
            *shared_,
            [&] {
                auto saved = shared_->keychain_secrets->set(secret);
                if (saved) shared_->written(kLocalApiTokenEntryUser, secret);
                return saved;
            },
            [&] { return shared_->memory_secrets.set(secret); });
    }
    Result<void, KeystoreError> replace(const std::string& secret) override {
        return persons_act(
            *shared_, kLocalApiTokenEntryUser,
            [&] { return shared_->keychain_secrets->replace(secret); },
            [&] { return shared_->memory_secrets.set(secret); }, secret, OnFailure::old_stays);
    }

private:
    std::shared_ptr<DeclinableShared> shared_;
};

} // namespace

std::optional<StoredCredentials>
DeclinableStores::usable(std::optional<StoredCredentials> probed) const {
    if (probed && !shared->read(kSessionEntryUser, probed->to_stored_text())) {
        logs().info("the stored session was signed out in an earlier run and is not used");
        return std::nullopt;
    }
    return probed;
}

DeclinableStores make_declinable_stores(std::shared_ptr<CredentialStore> credentials,
                                        std::shared_ptr<SecretStore> secrets,
                                        std::shared_ptr<ReplacedSecrets> replaced,
                                        bool read_at_start) {
    auto shared = std::make_shared<DeclinableShared>(std::move(credentials), std::move(secrets),
                                                     std::move(replaced), read_at_start);
    return {std::make_shared<Credentials>(shared), std::make_shared<Secrets>(shared), shared};
}

} // namespace qm
