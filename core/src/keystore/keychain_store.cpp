#include "keystore/keychain_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logging.hpp"
#include "util/time.hpp"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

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

// Which prompts are open, for the window that must not cover them.
std::mutex& observer_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(bool)>& prompt_observer() {
    static std::function<void(bool)> observer;
    return observer;
}
int open_prompts = 0; // under observer_mutex()

void count_prompt(int change) {
    std::lock_guard lk(observer_mutex());
    const bool was_open = open_prompts > 0;
    open_prompts += change;
    const bool open = open_prompts > 0;
    if (open != was_open && prompt_observer()) prompt_observer()(open);
}

// A prompt of the Secret Service's, as open on the program's own bus connection: the one the
// service takes a dismissal from.
class OpenPrompt {
public:
    explicit OpenPrompt(SecretPrompt* prompt)
        : bus_(G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(prompt)))))
        , name_(g_dbus_proxy_get_name(G_DBUS_PROXY(prompt)))
        , path_(g_dbus_proxy_get_object_path(G_DBUS_PROXY(prompt))) {}
    ~OpenPrompt() {
        if (bus_) g_object_unref(bus_);
    }
    OpenPrompt(OpenPrompt&& other) noexcept
        : bus_(std::exchange(other.bus_, nullptr))
        , name_(std::move(other.name_))
        , path_(std::move(other.path_)) {}
    OpenPrompt& operator=(OpenPrompt&& other) noexcept {
        std::swap(bus_, other.bus_);
        name_.swap(other.name_);
        path_.swap(other.path_);
        return *this;
    }

    // Without waiting for the answer: the message only has to leave before the process ends.
    void dismiss() const {
        g_dbus_connection_call(bus_, name_.c_str(), path_.c_str(), "org.freedesktop.Secret.Prompt",
                               "Dismiss", g_variant_new("()"), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    GDBusConnection* bus_;
    std::string name_, path_;
};

// Whether the exit may dismiss the prompt. Not an unlock's (it answers with the objects unlocked):
// gnome-keyring aborts when one is dismissed while it asks, and takes every keyring of the
// session with it. That prompt stays for the person, whose late answer finishes nothing.
std::optional<OpenPrompt> dismissable(SecretPrompt* prompt, const GVariantType* answer) {
    if (answer && g_variant_type_equal(answer, G_VARIANT_TYPE("ao"))) return std::nullopt;
    if (!g_dbus_proxy_get_name(G_DBUS_PROXY(prompt))) return std::nullopt;
    return OpenPrompt(prompt);
}

// One keychain call, shared by its caller and the thread that makes it. libsecret's synchronous
// calls have no time limit of their own, and a stuck Secret Service would hold them for minutes:
// the caller waits for the service's answer up to a short limit, then cancels the call. While the
// keyring's prompt is open the caller waits for the person instead, up to their limit, and then
// leaves: cancelling would dismiss the prompt, which makes gnome-keyring 42 abort, so the prompt
// stays for the person. Their late answer unlocks or makes the keyring, as they asked, but a
// write goes no further: the caller was told it failed, and the keychain must not say otherwise.
// A delete goes on (`lasting`): the program already acts as if it were done, and the entry left
// behind would undo that at the next start.
class Call {
public:
    Call(KeychainLimits limits, bool lasting)
        : limits_(limits)
        , lasting_(lasting)
        , cancellable_(g_cancellable_new())
        , until_(Clock::now() + limits.answer) {}
    ~Call() { g_object_unref(cancellable_); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

    // From the thread making the call. `prompt`: one the exit may take back, if any.
    void prompt_opened(std::optional<OpenPrompt> prompt) {
        {
            std::lock_guard lk(mutex_);
            prompt_ = std::move(prompt);
        }
        count_prompt(+1);
        move_to(true);
    }
    // Before libsecret takes the prompt's answer and goes on.
    void prompt_closed() {
        count_prompt(-1);
        std::unique_lock lk(mutex_);
        prompt_.reset();
        if (left_ && !lasting_) {
            cancel_locked(lk, *left_); // the prompt is gone: cancelling dismisses nothing now
            return;
        }
        lk.unlock();
        move_to(false);
    }
    void prompt_dismissed() {
        std::lock_guard lk(mutex_);
        dismissed_ = true;
    }
    bool dismissed() {
        std::lock_guard lk(mutex_);
        return dismissed_;
    }
    void finish() {
        {
            std::lock_guard lk(mutex_);
            finished_ = true;
        }
        cv_.notify_all();
    }
    // Why the call was cancelled; none when it was not.
    std::optional<std::string> why_cancelled() {
        std::lock_guard lk(mutex_);
        return cancelled_;
    }

    // Whether the caller left before the call finished; final once it has.
    bool left_by_caller() {
        std::lock_guard lk(mutex_);
        return left_.has_value();
    }
    // From the thread making the call: what it did instead of its errand, for the log.
    void gave_way(std::string why) { gave_way_ = std::move(why); }
    const std::optional<std::string>& gave_way() const { return gave_way_; }

    // The caller: none once the call has finished (its outcome is then the thread's), else why
    // the caller left it.
    std::optional<KeystoreError> wait() {
        std::unique_lock lk(mutex_);
        while (!finished_) {
            if (left_) return KeystoreError{*left_, KeystoreError::Person::unanswered};
            const auto until = until_;
            if (cv_.wait_until(lk, until, [&] { return finished_ || left_ || until_ != until; }))
                continue;
            if (prompting_) {
                left_ = "the keychain's prompt was not answered within " +
                        duration_text(limits_.prompt);
                continue;
            }
            cancel_locked(lk, "the keychain did not answer within " +
                                  std::to_string(limits_.answer.count()) + " ms");
        }
        return std::nullopt;
    }

    // The exit: a call waiting for the service is cancelled; one waiting for the person is left,
    // and its prompt, when the exit may take it back, is returned to be dismissed.
    std::optional<OpenPrompt> end_at_exit() {
        std::unique_lock lk(mutex_);
        if (finished_ || left_) return std::nullopt;
        std::optional<OpenPrompt> prompt;
        if (prompting_) {
            left_ = "the keychain call was cancelled at exit";
            prompt = std::exchange(prompt_, std::nullopt);
            dismissed_at_exit_ = prompt.has_value();
        } else {
            cancel_locked(lk, "the keychain call was cancelled at exit");
        }
        lk.unlock();
        cv_.notify_all();
        return prompt;
    }
    bool dismissed_at_exit() {
        std::lock_guard lk(mutex_);
        return dismissed_at_exit_;
    }

private:
    void move_to(bool prompting) {
        {
            std::lock_guard lk(mutex_);
            prompting_ = prompting;
            until_ = Clock::now() + (prompting ? limits_.prompt : limits_.answer);
        }
        cv_.notify_all();
    }

    void cancel_locked(std::unique_lock<std::mutex>& lk, std::string why) {
        if (!cancelled_) cancelled_ = std::move(why);
        // Once is enough: the call now ends at once.
        until_ = Clock::time_point::max();
        lk.unlock();
        g_cancellable_cancel(cancellable_);
        lk.lock();
    }

    const KeychainLimits limits_;
    const bool lasting_;
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    Clock::time_point until_;
    bool prompting_ = false;
    bool finished_ = false;
    bool dismissed_ = false;
    bool dismissed_at_exit_ = false;
    std::optional<OpenPrompt> prompt_;
    std::optional<std::string> cancelled_;
    std::optional<std::string> left_;
    std::optional<std::string> gave_way_; // the making thread's alone
};

// The calls in flight, for the exit, and whether the exit has come: no call starts after it.
std::mutex& calls_mutex() {
    static std::mutex m;
    return m;
}
std::set<std::shared_ptr<Call>>& calls() {
    static std::set<std::shared_ptr<Call>> all;
    return all;
}
bool exiting = false; // under calls_mutex()

// --- the prompt: libsecret hands every prompt of a service to its class; ours tells the call
// when the person is being asked and when they answered.

constexpr const char* kCallKey = "qm-keychain-call";

Call* call_of(SecretService* service) {
    return static_cast<Call*>(g_object_get_data(G_OBJECT(service), kCallKey));
}

SecretServiceClass* parent_class = nullptr;

struct PromptCall {
    GAsyncReadyCallback callback;
    gpointer user_data;
    Call* call;
};

void on_prompt_answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* prompt = static_cast<PromptCall*>(data);
    if (prompt->call) prompt->call->prompt_closed();
    prompt->callback(source, result, prompt->user_data);
    delete prompt;
}

// A dismissed prompt completes with no result, or with one that names nothing: no new
// keyring ("/", as gnome-keyring answers), no unlocked item, an empty text.
bool means_dismissed(GVariant* answer, GError** error) {
    if (!answer) return !(error && *error);
    if (g_variant_is_of_type(answer, G_VARIANT_TYPE_OBJECT_PATH) ||
        g_variant_is_of_type(answer, G_VARIANT_TYPE_STRING))
        return std::string_view(g_variant_get_string(answer, nullptr)) == "/" ||
               g_variant_get_size(answer) <= 1;
    if (g_variant_is_of_type(answer, G_VARIANT_TYPE_ARRAY)) return g_variant_n_children(answer) == 0;
    return false;
}

void note_answer(SecretService* self, GVariant* answer, GError** error) {
    Call* call = call_of(self);
    if (call && means_dismissed(answer, error)) call->prompt_dismissed();
}

GVariant* prompt_finish(SecretService* self, GAsyncResult* result, GError** error) {
    GVariant* answer = parent_class->prompt_finish(self, result, error);
    note_answer(self, answer, error);
    return answer;
}

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
    Call* call = call_of(self);
    if (call) call->prompt_opened(dismissable(prompt, return_type));
    parent_class->prompt_async(self, prompt, return_type, cancellable, on_prompt_answered,
                               new PromptCall{callback, user_data, call});
}

GVariant* prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                      const GVariantType* return_type, GError** error) {
    Call* call = call_of(self);
    if (call) call->prompt_opened(dismissable(prompt, return_type));
    GVariant* answer = parent_class->prompt_sync(self, prompt, cancellable, return_type, error);
    if (call) call->prompt_closed();
    note_answer(self, answer, error);
    return answer;
}

GType prompting_service_type() {
    static const GType type = [] {
        GTypeQuery query;
        g_type_query(SECRET_TYPE_SERVICE, &query);
        return g_type_register_static_simple(
            SECRET_TYPE_SERVICE, "QmPromptingSecretService", query.class_size,
            [](gpointer klass, gpointer) {
                parent_class = static_cast<SecretServiceClass*>(g_type_class_peek_parent(klass));
                auto* service_class = static_cast<SecretServiceClass*>(klass);
                service_class->prompt_async = prompt_async;
                service_class->prompt_sync = prompt_sync;
                service_class->prompt_finish = prompt_finish;
            },
            query.instance_size, nullptr, GTypeFlags(0));
    }();
    return type;
}

// The session bus stays open for the process once a call has used it, as libsecret's own shared
// service keeps it: the program's other clients of the bus (the tray, notifications) share that
// connection, and the last reference dropped here while another thread picks the connection up
// can leave them with none.
void keep_session_bus(GDBusConnection* connection) {
    static std::mutex mutex;
    static GDBusConnection* kept = nullptr;
    std::lock_guard lk(mutex);
    if (kept == connection || (kept && !g_dbus_connection_is_closed(kept))) return;
    if (kept) g_object_unref(kept);
    kept = G_DBUS_CONNECTION(g_object_ref(connection));
}

// No session bus to reach, or no Secret Service on it (none running, none to start).
bool absent(const GError* error) {
    if (!error) return false;
    if (error->domain == G_IO_ERROR)
        return error->code != G_IO_ERROR_TIMED_OUT && error->code != G_IO_ERROR_CANCELLED;
    return error->domain == G_SPAWN_ERROR ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// The making thread's connection to the Secret Service, whose prompts move the call's limit.
class Connection {
public:
    explicit Connection(std::shared_ptr<Call> call)
        : call_(std::move(call)) {}
    ~Connection() {
        if (service_) {
            g_object_set_data(G_OBJECT(service_), kCallKey, nullptr);
            g_object_unref(service_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Result<SecretService*, KeystoreError> open() {
        GError* error = nullptr;
        service_ = secret_service_open_sync(prompting_service_type(), nullptr,
                                            SECRET_SERVICE_OPEN_SESSION, cancellable(), &error);
        if (!service_) {
            const bool no_keychain = !cancelled() && absent(error);
            auto failure = error_of(error);
            failure.no_keychain = no_keychain;
            return std::unexpected(std::move(failure));
        }
        keep_session_bus(g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)));
        g_object_set_data(G_OBJECT(service_), kCallKey, call_.get());
        return service_;
    }

    GCancellable* cancellable() const { return call_->cancellable(); }

    KeystoreError error_of(GError* error) {
        std::string text = error && error->message ? error->message : "unknown keychain error";
        if (error) g_error_free(error);
        if (auto why = call_->why_cancelled()) text = std::move(*why);
        return KeystoreError{std::move(text)};
    }
    bool cancelled() { return call_->why_cancelled().has_value(); }
    bool dismissed() { return call_->dismissed(); }
    void gave_way(std::string why) { call_->gave_way(std::move(why)); }

private:
    std::shared_ptr<Call> call_;
    SecretService* service_ = nullptr;
};

// What a call its caller left finally did, for the log: the caller's failure is not the last word.
template <class T>
void log_late_outcome(const std::string& what, Call& call, bool lasting,
                      const Result<T, KeystoreError>& done) {
    if (call.dismissed_at_exit())
        logs().info("keychain {}: its prompt was dismissed at exit, and it went no further", what);
    else if (call.gave_way())
        logs().info("keychain {}: answered after its caller had left, and not made: {}", what,
                    *call.gave_way());
    else if (!lasting)
        logs().info("keychain {}: its prompt was answered after its caller had left, and it went "
                    "no further",
                    what);
    else if (done)
        logs().info("keychain {}: made once its prompt was answered, after its caller had left",
                    what);
    else
        logs().warn("keychain {}: failed once its prompt was answered, after its caller had left: {}",
                    what, done.error().display());
}

// Makes the call on a thread of its own and waits for it as `Call` says. The body gets copies of
// what it needs: a call left to the person outlives its caller.
template <class T>
Result<T, KeystoreError> call_keychain(KeychainLimits limits, std::string what,
                                       std::function<Result<T, KeystoreError>(Connection&)> body,
                                       bool lasting = false) {
    auto call = std::make_shared<Call>(limits, lasting);
    auto outcome = std::make_shared<std::optional<Result<T, KeystoreError>>>();
    {
        std::lock_guard lk(calls_mutex());
        if (exiting) return std::unexpected(KeystoreError{"the keychain call was cancelled at exit"});
        calls().insert(call);
    }
    std::thread([call, outcome, body = std::move(body), what = std::move(what), lasting] {
        Connection connection(call);
        *outcome = body(connection);
        call->finish();
        if (call->left_by_caller()) log_late_outcome(what, *call, lasting, **outcome);
    }).detach();
    auto left = call->wait();
    {
        std::lock_guard lk(calls_mutex());
        calls().erase(call);
    }
    if (left) return std::unexpected(std::move(*left));
    return std::move(**outcome);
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

// The entry's items, a locked one unlocked first through the keyring's prompt; the secrets of
// the unlocked ones loaded. libsecret ignores a failed or dismissed unlock: what stays locked
// is the caller's to judge.
Result<GList*, KeystoreError> search(Connection& connection, SecretService* service,
                                     const Attributes& attributes) {
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        service, schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        connection.cancellable(), &error);
    if (error || connection.cancelled()) {
        g_list_free_full(items, g_object_unref);
        return std::unexpected(connection.error_of(error));
    }
    return items;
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
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            GError* error = nullptr;
            if (!secret_item_load_secret_sync(item, connection.cancellable(), &error)) {
                g_list_free_full(*items, g_object_unref);
                return std::unexpected(connection.error_of(error));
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
    g_list_free_full(*items, g_object_unref);
    if (!text && locked) return std::unexpected(locked_error());
    return text;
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

void end_keychain_calls_at_exit() {
    std::vector<OpenPrompt> prompts;
    {
        std::lock_guard lk(calls_mutex());
        exiting = true;
        for (const auto& call : calls())
            if (auto prompt = call->end_at_exit()) prompts.push_back(std::move(*prompt));
    }
    // Nothing is left to ask the person for.
    for (const auto& prompt : prompts)
        prompt.dismiss();
}

void observe_keychain_prompts(std::function<void(bool open)> observer) {
    std::lock_guard lk(observer_mutex());
    prompt_observer() = std::move(observer);
    if (prompt_observer() && open_prompts > 0) prompt_observer()(true);
}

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
