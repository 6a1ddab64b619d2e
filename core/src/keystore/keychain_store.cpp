#include "keystore/keychain_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "keystore/keychain_prompt.hpp"
#include "logging/logging.hpp"

namespace qm {

namespace {

using keychain_detail::call_keychain;
using keychain_detail::Connection;

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("keystore");
    return logger;
}

// Entries are found by service and user alone: libsecret would also match the schema's name,
// which a keyring read from disk while locked (after a reboot) does not know of its items, so
// the start-up would find nothing to unlock and take the person for signed out.
const SecretSchema* schema() {
    static const SecretSchema s = {"com.quillmark.desktop.Secret",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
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

// The order of the writes and deletes of one entry: a delete that goes on after its caller left
// acts only while no later call on the entry has begun, and the changes themselves are made one
// at a time, so that it cannot land after a newer write.
struct EntryOrder {
    std::mutex changing;
    std::atomic<std::uint64_t> latest{0};
};

EntryOrder& order_of(const std::string& service, const std::string& user) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::unique_ptr<EntryOrder>> orders;
    std::lock_guard lk(mutex);
    auto& order = orders[{service, user}];
    if (!order) order = std::make_unique<EntryOrder>();
    return *order;
}

// A new call on the entry: any earlier delete still waiting for the person gives way to it.
std::uint64_t begin_change(const std::string& service, const std::string& user) {
    return ++order_of(service, user).latest;
}

class Attributes {
public:
    Attributes(const std::string& service, const std::string& user)
        : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("service"),
                            const_cast<char*>(service.c_str()));
        g_hash_table_insert(table_, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

private:
    GHashTable* table_;
};

KeystoreError locked_error() {
    return KeystoreError{"the keychain is locked", KeystoreError::Person::declined};
}

KeystoreError dismissed_error() {
    return KeystoreError{"the keyring's prompt was dismissed", KeystoreError::Person::declined};
}

// The entry's items, with the secrets of the unlocked ones loaded. `unlock`: a locked one is
// unlocked first through the keyring's prompt. libsecret ignores a failed or dismissed unlock:
// what stays locked is the caller's to judge.
Result<GList*, KeystoreError> search(Connection& connection, SecretService* service,
                                     const Attributes& attributes, bool unlock = true) {
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        service, schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS |
                                       (unlock ? SECRET_SEARCH_UNLOCK : 0)),
        connection.cancellable(), &error);
    if (error || connection.cancelled()) {
        g_list_free_full(items, g_object_unref);
        return std::unexpected(connection.error_of(error));
    }
    return items;
}

// An unlocked item's text; none when it has no secret.
Result<std::optional<std::string>, KeystoreError> text_of(Connection& connection,
                                                          SecretItem* item) {
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
        GError* error = nullptr;
        if (!secret_item_load_secret_sync(item, connection.cancellable(), &error))
            return std::unexpected(connection.error_of(error));
        value = secret_item_get_secret(item);
    }
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes, length);
    secret_value_unref(value);
    return text;
}

// The entry's text, none when there is no entry. A locked entry is an error, not "nothing":
// treating it as absent would silently sign the user out.
Result<std::optional<std::string>, KeystoreError>
read_entry(Connection& connection, const std::string& service, const std::string& user) {
    auto secret_service = connection.open();
    if (!secret_service) return std::unexpected(secret_service.error());
    Attributes attributes(service, user);
    auto items = search(connection, *secret_service, attributes);
    if (!items) return std::unexpected(items.error());
    std::optional<std::string> text;
    bool locked = false;
    for (GList* it = *items; it && !text; it = it->next) {
        auto* item = SECRET_ITEM(it->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        auto read = text_of(connection, item);
        if (!read) {
            g_list_free_full(*items, g_object_unref);
            return std::unexpected(read.error());
        }
        text = std::move(*read);
    }
    g_list_free_full(*items, g_object_unref);
    if (!text && locked) return std::unexpected(locked_error());
    return text;
}

// The entry's items in every keyring, without asking the person: those in a locked keyring stay
// as they are, unread. The stale ones are deleted first; one whose delete fails stays.
Result<EntryItems, KeystoreError> forget_entry(Connection& connection, const std::string& service,
                                               const std::string& user, const StaleText& stale) {
    auto secret_service = connection.open();
    if (!secret_service) return std::unexpected(secret_service.error());
    Attributes attributes(service, user);
    auto items = search(connection, *secret_service, attributes, false);
    if (!items) return std::unexpected(items.error());
    EntryItems left;
    for (GList* it = *items; it; it = it->next) {
        auto* item = SECRET_ITEM(it->data);
        if (secret_item_get_locked(item)) {
            left.locked = true;
            continue;
        }
        auto text = text_of(connection, item);
        if (!text) {
            g_list_free_full(*items, g_object_unref);
            return std::unexpected(text.error());
        }
        if (!*text) continue;
        if (stale(**text)) {
            GError* error = nullptr;
            if (secret_item_delete_sync(item, connection.cancellable(), &error)) {
                logs().info("keychain {}: an item holding a replaced value was deleted", user);
                continue;
            }
            auto failure = connection.error_of(error);
            if (connection.cancelled()) {
                g_list_free_full(*items, g_object_unref);
                return std::unexpected(std::move(failure));
            }
            logs().warn("keychain {}: an item holding a replaced value stays: {}", user,
                        failure.display());
        }
        left.texts.push_back(std::move(**text));
    }
    g_list_free_full(*items, g_object_unref);
    return left;
}

// Into the default keyring, which the service asks the person to unlock, or to make where there
// is none yet.
Result<void, KeystoreError> write_entry(Connection& connection, const std::string& service,
                                        const std::string& user, const std::string& text) {
    auto secret_service = connection.open();
    if (!secret_service) return std::unexpected(secret_service.error());
    Attributes attributes(service, user);
    const std::string label = "Quillmark Desktop (" + user + ")";
    SecretValue* value =
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    GError* error = nullptr;
    gboolean ok = FALSE;
    std::lock_guard changing(order_of(service, user).changing);
    // A keyring this very call had made is put on the bus a moment after its prompt ends
    // (gnome-keyring): the write can find no object at its path yet, and goes through once it is.
    for (int attempt = 0;; ++attempt) {
        ok = secret_service_store_sync(*secret_service, schema(), attributes.get(),
                                       SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                       connection.cancellable(), &error);
        const bool not_there_yet =
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
            g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT);
        // A dismissed new keyring is not there either, and never will be: asking again would
        // only show the person the question they just answered.
        if (ok || !not_there_yet || attempt == 10 || connection.cancelled() ||
            connection.dismissed())
            break;
        g_clear_error(&error);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    secret_value_unref(value);
    if (!ok) {
        // The unlock it asked for was dismissed, or the new keyring it asked for.
        const bool locked = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
        if (!connection.cancelled() && connection.dismissed()) {
            g_clear_error(&error);
            return std::unexpected(dismissed_error());
        }
        auto failure = connection.error_of(error);
        if (locked && !connection.cancelled()) failure.person = KeystoreError::Person::declined;
        return std::unexpected(std::move(failure));
    }
    return {};
}

// The service deletes only unlocked items: a locked one is unlocked first, or the sign-out
// would leave it for the next start to find.
Result<void, KeystoreError> delete_entry(Connection& connection, const std::string& service,
                                         const std::string& user, std::uint64_t ticket) {
    auto secret_service = connection.open();
    if (!secret_service) return std::unexpected(secret_service.error());
    Attributes attributes(service, user);
    auto items = search(connection, *secret_service, attributes);
    if (!items) return std::unexpected(items.error());
    bool locked = false;
    for (GList* it = *items; it; it = it->next)
        locked = locked || secret_item_get_locked(SECRET_ITEM(it->data));
    g_list_free_full(*items, g_object_unref);
    if (locked) return std::unexpected(locked_error());
    auto& order = order_of(service, user);
    std::lock_guard changing(order.changing);
    // The person answered late, and the entry has been written since: that is what they want now.
    if (order.latest != ticket) {
        connection.gave_way("the entry was written since");
        return {};
    }
    GError* error = nullptr;
    secret_service_clear_sync(*secret_service, schema(), attributes.get(), connection.cancellable(),
                              &error);
    if (error) return std::unexpected(connection.error_of(error)); // FALSE alone: nothing stored
    return {};
}

Result<std::optional<std::string>, KeystoreError>
read_entry(const std::string& service, const std::string& user, KeychainLimits limits) {
    return call_keychain<std::optional<std::string>>(
        limits, "read of " + user,
        [service, user](Connection& c) { return read_entry(c, service, user); });
}

Result<void, KeystoreError> write_entry(const std::string& service, const std::string& user,
                                        const std::string& text, KeychainLimits limits) {
    begin_change(service, user);
    return call_keychain<void>(limits, "write of " + user, [service, user, text](Connection& c) {
        return write_entry(c, service, user, text);
    });
}

Result<EntryItems, KeystoreError> forget_entry(const std::string& service, const std::string& user,
                                               const StaleText& stale, KeychainLimits limits) {
    return call_keychain<EntryItems>(
        limits, "clean-up of " + user,
        [service, user, stale](Connection& c) { return forget_entry(c, service, user, stale); });
}

Result<void, KeystoreError> delete_entry(const std::string& service, const std::string& user,
                                         KeychainLimits limits) {
    const auto ticket = begin_change(service, user);
    return call_keychain<void>(
        limits, "delete of " + user,
        [service, user, ticket](Connection& c) { return delete_entry(c, service, user, ticket); },
        true);
}

// Written where the entry cannot be deleted: it reads back as "nothing stored".
constexpr const char* kSignedOutText = R"({"kind":"signedOut"})";

} // namespace

KeychainCredentialStore::KeychainCredentialStore(std::string service, std::string user,
                                                 KeychainLimits limits)
    : service_(std::move(service))
    , user_(std::move(user))
    , limits_(limits) {}

Result<std::optional<StoredCredentials>, KeystoreError> KeychainCredentialStore::load() {
    auto text = read_entry(service_, user_, limits_);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::nullopt;
    return StoredCredentials::from_stored_text(**text);
}

Result<void, KeystoreError> KeychainCredentialStore::save(const StoredCredentials& credentials) {
    return write_entry(service_, user_, credentials.to_stored_text(), limits_);
}

Result<void, KeystoreError> KeychainCredentialStore::clear() {
    return keychain_detail::clear_entry(
        [&] { return delete_entry(service_, user_, limits_); },
        [&](const std::string& text) { return write_entry(service_, user_, text, limits_); });
}

Result<EntryItems, KeystoreError> KeychainCredentialStore::forget(const StaleText& stale) {
    return forget_entry(service_, user_, stale, limits_);
}

Result<void, KeystoreError> keychain_detail::clear_entry(
    const std::function<Result<void, KeystoreError>()>& remove,
    const std::function<Result<void, KeystoreError>(const std::string&)>& write) {
    auto deleted = remove();
    // The person was asked and did not let the delete through: the overwrite would ask again.
    if (deleted || deleted.error().person_asked()) return deleted;
    // A sign-out must hold across a restart even when the keychain refuses the delete.
    if (write(kSignedOutText)) {
        logs().warn("keychain delete failed, entry overwritten as signed out: {}",
                    deleted.error().display());
        return {};
    }
    return deleted;
}

KeychainSecretStore::KeychainSecretStore(std::string service, std::string user,
                                         KeychainLimits limits)
    : service_(std::move(service))
    , user_(std::move(user))
    , limits_(limits) {}

Result<std::optional<std::string>, KeystoreError> KeychainSecretStore::get() {
    auto text = read_entry(service_, user_, limits_);
    if (!text) return std::unexpected(text.error());
    if (*text && (*text)->empty()) return std::nullopt;
    return *text;
}

Result<void, KeystoreError> KeychainSecretStore::set(const std::string& secret) {
    return write_entry(service_, user_, secret, limits_);
}

Result<EntryItems, KeystoreError> KeychainSecretStore::forget(const StaleText& stale) {
    return forget_entry(service_, user_, stale, limits_);
}

KeychainProbe probe_keychain_stores(std::string service, KeychainLimits limits) {
    KeychainProbe chosen;
    auto credentials =
        std::make_shared<KeychainCredentialStore>(service, std::string(kSessionEntryUser), limits);
    auto secrets = std::make_shared<KeychainSecretStore>(
        std::move(service), std::string(kLocalApiTokenEntryUser), limits);
    auto probe = credentials->load();
    chosen.credentials = std::move(credentials);
    chosen.secrets = std::move(secrets);
    if (!probe) {
        logs().warn("OS keychain unavailable, session will not persist: {}",
                    probe.error().display());
        logs().warn("OS keychain unavailable, local API token will change on restart: {}",
                    probe.error().display());
        chosen.unread = std::move(probe.error());
        return chosen;
    }
    chosen.stored = std::move(*probe);
    // The same keyring answers for the token: one that stayed locked or silent is not asked again.
    auto token = chosen.secrets->get();
    if (!token) {
        logs().warn("OS keychain unavailable, local API token will change on restart: {}",
                    token.error().display());
        chosen.token_unread = std::move(token.error());
        return chosen;
    }
    chosen.token = std::move(*token);
    return chosen;
}

} // namespace qm
