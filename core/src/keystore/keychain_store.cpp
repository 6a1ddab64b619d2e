#include "keystore/keychain_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "logging/logging.hpp"

namespace qm {

namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("keystore");
    return logger;
}

const SecretSchema* schema() {
    static const SecretSchema s = {"com.quillmark.desktop.Secret",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Cancels a keychain call that takes longer than its time limit: libsecret's synchronous calls
// have no time limit of their own, and a stuck Secret Service would hold them for minutes.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()) {
        watchdog_ = std::thread([this, limit] {
            std::unique_lock lk(mutex_);
            if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
                expired_ = true;
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    ~Deadline() {
        {
            std::lock_guard lk(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        watchdog_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* cancellable() const { return cancellable_; }
    bool expired() {
        std::lock_guard lk(mutex_);
        return expired_;
    }

private:
    GCancellable* cancellable_;
    std::thread watchdog_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool expired_ = false;
};

KeystoreError error_of(GError* error, Deadline& deadline, std::chrono::milliseconds limit) {
    std::string text = error && error->message ? error->message : "unknown keychain error";
    if (error) g_error_free(error);
    if (deadline.expired())
        text = "the keychain did not answer within " + std::to_string(limit.count()) + " ms";
    return KeystoreError{std::move(text)};
}

GHashTable* attributes(const std::string& service, const std::string& user) {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return table;
}

// The entry's text, none when there is no entry. A locked entry is an error, not "nothing":
// treating it as absent would silently sign the user out.
Result<std::optional<std::string>, KeystoreError>
read_entry(const std::string& service, const std::string& user, std::chrono::milliseconds limit) {
    Deadline deadline(limit);
    GError* error = nullptr;
    SecretService* secret_service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
    if (!secret_service) return std::unexpected(error_of(error, deadline, limit));
    GHashTable* attrs = attributes(service, user);
    GList* items = secret_service_search_sync(
        secret_service, schema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        deadline.cancellable(), &error);
    g_hash_table_unref(attrs);
    g_object_unref(secret_service);
    if (error) {
        g_list_free_full(items, g_object_unref);
        return std::unexpected(error_of(error, deadline, limit));
    }
    std::optional<std::string> text;
    bool locked = false;
    for (GList* it = items; it && !text; it = it->next) {
        auto* item = SECRET_ITEM(it->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            if (!secret_item_load_secret_sync(item, deadline.cancellable(), &error)) {
                g_list_free_full(items, g_object_unref);
                return std::unexpected(error_of(error, deadline, limit));
            }
            value = secret_item_get_secret(item);
        }
        if (value) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            text = std::string(bytes, length);
            secret_value_unref(value);
        }
    }
    g_list_free_full(items, g_object_unref);
    if (!text && locked) return std::unexpected(KeystoreError{"the keychain is locked"});
    return text;
}

Result<void, KeystoreError> write_entry(const std::string& service, const std::string& user,
                                        const std::string& text, std::chrono::milliseconds limit) {
    Deadline deadline(limit);
    GError* error = nullptr;
    std::string label = "Quillmark Desktop (" + user + ")";
    gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), deadline.cancellable(),
        &error, "service", service.c_str(), "user", user.c_str(), nullptr);
    if (!ok) return std::unexpected(error_of(error, deadline, limit));
    return {};
}

Result<void, KeystoreError> delete_entry(const std::string& service, const std::string& user,
                                         std::chrono::milliseconds limit) {
    Deadline deadline(limit);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service", service.c_str(),
                               "user", user.c_str(), nullptr);
    if (error)
        return std::unexpected(
            error_of(error, deadline, limit)); // FALSE without error: nothing stored
    return {};
}

// Written where the entry cannot be deleted: it reads back as "nothing stored".
constexpr const char* kSignedOutText = R"({"kind":"signedOut"})";

} // namespace

KeychainCredentialStore::KeychainCredentialStore(std::string service, std::string user,
                                                 std::chrono::milliseconds timeout)
    : service_(std::move(service))
    , user_(std::move(user))
    , timeout_(timeout) {}

Result<std::optional<StoredCredentials>, KeystoreError> KeychainCredentialStore::load() {
    auto text = read_entry(service_, user_, timeout_);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::nullopt;
    return StoredCredentials::from_stored_text(**text);
}

Result<void, KeystoreError> KeychainCredentialStore::save(const StoredCredentials& credentials) {
    return write_entry(service_, user_, credentials.to_stored_text(), timeout_);
}

Result<void, KeystoreError> KeychainCredentialStore::clear() {
    return keychain_detail::clear_entry(
        [&] { return delete_entry(service_, user_, timeout_); },
        [&](const std::string& text) { return write_entry(service_, user_, text, timeout_); });
}

Result<void, KeystoreError> keychain_detail::clear_entry(
    const std::function<Result<void, KeystoreError>()>& remove,
    const std::function<Result<void, KeystoreError>(const std::string&)>& write) {
    auto deleted = remove();
    if (deleted) return {};
    // A sign-out must hold across a restart even when the keychain refuses the delete.
    if (write(kSignedOutText)) {
        logs().warn("keychain delete failed, entry overwritten as signed out: {}",
                     deleted.error().display());
        return {};
    }
    return deleted;
}

KeychainSecretStore::KeychainSecretStore(std::string service, std::string user,
                                         std::chrono::milliseconds timeout)
    : service_(std::move(service))
    , user_(std::move(user))
    , timeout_(timeout) {}

Result<std::optional<std::string>, KeystoreError> KeychainSecretStore::get() {
    auto text = read_entry(service_, user_, timeout_);
    if (!text) return std::unexpected(text.error());
    if (*text && (*text)->empty()) return std::nullopt;
    return *text;
}

Result<void, KeystoreError> KeychainSecretStore::set(const std::string& secret) {
    return write_entry(service_, user_, secret, timeout_);
}

CredentialProbe probe_credential_store(std::string service) {
    auto keychain = std::make_shared<KeychainCredentialStore>(std::move(service),
                                                              std::string(kSessionEntryUser));
    auto probe = keychain->load();
    if (!probe) {
        logs().warn("OS keychain unavailable, session will not persist: {}",
                     probe.error().display());
        return {std::make_shared<MemoryCredentialStore>(), std::nullopt};
    }
    return {std::move(keychain), std::move(*probe)};
}

std::shared_ptr<SecretStore> choose_secret_store(std::string service) {
    auto keychain = std::make_shared<KeychainSecretStore>(std::move(service),
                                                          std::string(kLocalApiTokenEntryUser));
    if (auto probe = keychain->get(); !probe) {
        logs().warn("OS keychain unavailable, local API token will change on restart: {}",
                     probe.error().display());
        return std::make_shared<MemorySecretStore>();
    }
    return keychain;
}

} // namespace qm
