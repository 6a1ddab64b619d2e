#include "keystore/declinable_stores.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <vector>

#include "keystore/keychain_store.hpp"
#include "logging/logging.hpp"

namespace qm {

namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("keystore");
    return logger;
}

} // namespace

// What both stores share: the keychain's, memory once the person declined (or for what the start
// could not read), and what the keychain's entries are known to hold, for the record of what the
// person replaced.
class DeclinableShared {
public:
    // What this run knows of an entry's value in the keychain.
    struct Held {
        bool known = true;                // false: never read
        std::optional<std::string> value; // none: nothing there
    };

    // A start whose token's prompt the person declined keeps to memory as a declined start does,
    // unless it read a session: that one's renewals must reach the keychain, or the next start
    // would find a refresh token the service has already spent.
    DeclinableShared(const KeychainProbe& start, std::shared_ptr<ReplacedSecrets> replaced)
        : keychain_credentials(start.credentials)
        , keychain_secrets(start.secrets)
        , replaced(std::move(replaced))
        , session_in_memory_(start.unread || (start.token_unread &&
                                              start.token_unread->declined() && !start.stored))
        , token_in_memory_(start.unread || start.token_unread) {
        if (!start.unread && start.stored) session_.value = start.stored->to_stored_text();
        session_.known = !start.unread;
        if (!token_in_memory_) token_.value = start.token;
        token_.known = !token_in_memory_;
    }

    bool in_memory(std::string_view entry) const {
        return entry == kSessionEntryUser ? session_in_memory_.load() : token_in_memory_.load();
    }

    // Both into memory, with the start-up's warning for each that was not there yet.
    void decline(const KeystoreError& why) {
        if (!session_in_memory_.exchange(true))
            logs().warn("OS keychain unavailable, session will not persist: {}", why.display());
        if (!token_in_memory_.exchange(true))
            logs().warn("OS keychain unavailable, local API token will change on restart: {}",
                        why.display());
    }

    Held held(std::string_view entry) {
        std::lock_guard lk(mutex_);
        return of(entry);
    }
    // Read there (none: nothing there). What the person took back is deleted from the entry's
    // items where that needs no prompt, and the record keeps only what is still held. The value
    // the run takes: the one read, unless the record names it; then one of the other items' that
    // it does not name, if any.
    std::optional<std::string> read(std::string_view entry,
                                    const std::optional<std::string>& value) {
        std::optional<std::string> taken;
        if (value && !replaced->names(entry, *value)) taken = value;
        if (replaced->replaced_any(entry)) {
            auto left = forget(
                entry, [replaced = replaced, entry = std::string(entry)](const std::string& text) {
                    auto held = value_of(entry, text);
                    return held && replaced->replaced(entry, *held);
                });
            if (left) {
                const auto held = values_of(entry, left->texts);
                replaced->tidied(entry, held, left->locked);
                for (auto it = held.begin(); !taken && it != held.end(); ++it)
                    if (!replaced->names(entry, *it)) taken = *it;
            } else {
                logs().warn("what was taken back stays in the keychain's {} entry for now: {}",
                            entry, left.error().display());
            }
        }
        std::lock_guard lk(mutex_);
        of(entry) = {.known = true, .value = taken};
        return taken;
    }
    // Written there, or deleted (none): whatever the entry held before is replaced, in every
    // keyring that holds it. The entry's other items are deleted where that needs no prompt, and
    // the record names what they still hold. Only what reached the keychain itself says so: a
    // write kept in memory leaves the record as it was.
    void written(std::string_view entry, std::optional<std::string> value) {
        {
            std::lock_guard lk(mutex_);
            of(entry) = {.known = true, .value = value};
        }
        auto left = forget(entry, [entry = std::string(entry), value](const std::string& text) {
            auto held = value_of(entry, text);
            return held && held != value;
        });
        std::vector<std::string> others;
        if (left)
            std::ranges::copy_if(values_of(entry, left->texts), std::back_inserter(others),
                                 [&](const std::string& held) { return held != value; });
        else
            logs().warn(
                "the keychain's {} entry may hold older values elsewhere, kept out of use: {}",
                entry, left.error().display());
        replaced->written(entry, value, others, !left || left->locked);
    }

    const std::shared_ptr<CredentialStore> keychain_credentials;
    const std::shared_ptr<SecretStore> keychain_secrets;
    const std::shared_ptr<ReplacedSecrets> replaced;
    MemoryCredentialStore memory_credentials;
    MemorySecretStore memory_secrets;

private:
    Held& of(std::string_view entry) { return entry == kSessionEntryUser ? session_ : token_; }

    // A stored text as the record knows its value: the session in its stored form, the token as it
    // is; none for a text that loads as nothing.
    static std::optional<std::string> value_of(std::string_view entry, const std::string& text) {
        if (entry != kSessionEntryUser) {
            if (text.empty()) return std::nullopt;
            return text;
        }
        auto credentials = StoredCredentials::from_stored_text(text);
        if (!credentials) return std::nullopt;
        return credentials->to_stored_text();
    }
    static std::vector<std::string> values_of(std::string_view entry,
                                              const std::vector<std::string>& texts) {
        std::vector<std::string> values;
        for (const auto& text : texts)
            if (auto value = value_of(entry, text)) values.push_back(std::move(*value));
        return values;
    }

    Result<EntryItems, KeystoreError> forget(std::string_view entry, const StaleText& stale) {
        return entry == kSessionEntryUser ? keychain_credentials->forget(stale)
                                          : keychain_secrets->forget(stale);
    }

    std::atomic<bool> session_in_memory_;
    std::atomic<bool> token_in_memory_;
    std::mutex mutex_;
    Held session_;
    Held token_;
};

namespace {

// One write: to the keychain while the person lets it, else, and from then on, to memory.
template <class Write, class InMemory>
Result<void, KeystoreError> write_through(DeclinableShared& shared, std::string_view entry,
                                          Write write, InMemory in_memory) {
    if (shared.in_memory(entry)) return in_memory();
    auto written = write();
    if (written || !written.error().declined()) return written;
    shared.decline(written.error());
    return in_memory();
}

// The person's own act on an entry: it asks the keychain even after a decline, or when the run
// never read it. What the entry held (or, unread, whatever it holds) is recorded as replaced
// first, and what the act writes marked as the client's, so that neither a refusal nor the end of
// the program before the keychain answers lets a later start take the one back or delete the
// other. An entry kept in memory holds the act there whatever the keychain answers. Else a
// sign-out holds in the window whatever the keychain answers; a new token that could not be
// stored leaves the old one in force (a write acts no more once reported as failed), and so not
// replaced.
enum class OnFailure { stays_done, old_stays };

template <class Act, class InMemory>
Result<void, KeystoreError> persons_act(DeclinableShared& shared, std::string_view entry,
                                        std::string_view what, Act act, InMemory in_memory,
                                        std::optional<std::string> now_held, OnFailure on_failure) {
    const auto old = shared.held(entry);
    const bool recorded_before = old.value && shared.replaced->names(entry, *old.value);
    if (!old.known)
        shared.replaced->add_unknown(entry);
    else if (old.value)
        shared.replaced->add(entry, *old.value);
    if (now_held) shared.replaced->writing(entry, *now_held);
    auto done = act();
    const bool kept_in_memory = shared.in_memory(entry);
    if (done) {
        shared.written(entry, std::move(now_held));
        if (kept_in_memory) (void)in_memory();
        return done;
    }
    if (kept_in_memory || done.error().declined()) {
        if (done.error().no_keychain)
            logs().warn("there is no keychain: the {} holds in memory for this run: {}", what,
                        done.error().display());
        else if (kept_in_memory)
            logs().warn("the keychain's {} entry stays as it was, and is not used by a later "
                        "start: {}",
                        entry, done.error().display());
        if (done.error().declined()) shared.decline(done.error());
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
        if (shared_->in_memory(kSessionEntryUser)) return shared_->memory_credentials.load();
        auto loaded = shared_->keychain_credentials->load();
        if (!loaded) return loaded;
        std::optional<std::string> text;
        if (*loaded) text = (*loaded)->to_stored_text();
        auto taken = shared_->read(kSessionEntryUser, text);
        if (!taken) return std::nullopt;
        return StoredCredentials::from_stored_text(*taken);
    }
    Result<void, KeystoreError> save(const StoredCredentials& credentials) override {
        return write_through(
            *shared_, kSessionEntryUser,
            [&] {
                const auto text = credentials.to_stored_text();
                shared_->replaced->writing(kSessionEntryUser, text);
                auto saved = shared_->keychain_credentials->save(credentials);
                if (saved) shared_->written(kSessionEntryUser, text);
                return saved;
            },
            [&] { return shared_->memory_credentials.save(credentials); });
    }
    // An expired session is the program's own clear, like its writes: the keychain's while the
    // run uses it (a keyring locked since the start asks to unlock), memory once declined. The
    // copy left behind by a decline is of no use to anyone, and not recorded.
    Result<void, KeystoreError> clear() override {
        return write_through(
            *shared_, kSessionEntryUser,
            [&] {
                auto cleared = shared_->keychain_credentials->clear();
                if (cleared) shared_->written(kSessionEntryUser, std::nullopt);
                return cleared;
            },
            [&] { return shared_->memory_credentials.clear(); });
    }
    Result<void, KeystoreError> sign_out() override {
        return persons_act(
            *shared_, kSessionEntryUser, "sign-out",
            [&] { return shared_->keychain_credentials->sign_out(); },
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
        if (shared_->in_memory(kLocalApiTokenEntryUser)) return shared_->memory_secrets.get();
        auto got = shared_->keychain_secrets->get();
        if (!got) return got;
        return shared_->read(kLocalApiTokenEntryUser, *got);
    }
    Result<void, KeystoreError> set(const std::string& secret) override {
        return write_through(
            *shared_, kLocalApiTokenEntryUser,
            [&] {
                shared_->replaced->writing(kLocalApiTokenEntryUser, secret);
                auto saved = shared_->keychain_secrets->set(secret);
                if (saved) shared_->written(kLocalApiTokenEntryUser, secret);
                return saved;
            },
            [&] { return shared_->memory_secrets.set(secret); });
    }
    Result<void, KeystoreError> replace(const std::string& secret) override {
        return persons_act(
            *shared_, kLocalApiTokenEntryUser, "new local API token",
            [&] { return shared_->keychain_secrets->replace(secret); },
            [&] { return shared_->memory_secrets.set(secret); }, secret, OnFailure::old_stays);
    }

private:
    std::shared_ptr<DeclinableShared> shared_;
};

} // namespace

std::optional<StoredCredentials>
DeclinableStores::usable(std::optional<StoredCredentials> probed) const {
    std::optional<std::string> text;
    if (probed) text = probed->to_stored_text();
    const bool named = text && shared->replaced->names(kSessionEntryUser, *text);
    if (named) logs().info("the stored session was signed out in an earlier run and is not used");
    if (!shared->held(kSessionEntryUser).known) return named ? std::nullopt : probed;
    auto taken = shared->read(kSessionEntryUser, text);
    if (!taken) return std::nullopt;
    return StoredCredentials::from_stored_text(*taken);
}

DeclinableStores make_declinable_stores(const KeychainProbe& start,
                                        std::shared_ptr<ReplacedSecrets> replaced) {
    auto shared = std::make_shared<DeclinableShared>(start, std::move(replaced));
    return {std::make_shared<Credentials>(shared), std::make_shared<Secrets>(shared), shared};
}

} // namespace qm
