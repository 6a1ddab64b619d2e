#include "keystore/keychain_prompt.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logging.hpp"
#include "util/time.hpp"

namespace qm {

namespace keychain_detail {

namespace {

using Clock = std::chrono::steady_clock;

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("keystore");
    return logger;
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

} // namespace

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

namespace {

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
    if (g_variant_is_of_type(answer, G_VARIANT_TYPE_ARRAY))
        return g_variant_n_children(answer) == 0;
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

// What a call its caller left finally did, for the log: the caller's failure is not the last word.
void log_late_outcome(const std::string& what, Call& call, bool lasting,
                      const std::optional<KeystoreError>& failure) {
    if (call.dismissed_at_exit())
        logs().info("keychain {}: its prompt was dismissed at exit, and it went no further", what);
    else if (call.gave_way())
        logs().info("keychain {}: answered after its caller had left, and not made: {}", what,
                    *call.gave_way());
    else if (!lasting)
        logs().info("keychain {}: its prompt was answered after its caller had left, and it went "
                    "no further",
                    what);
    else if (!failure)
        logs().info("keychain {}: made once its prompt was answered, after its caller had left",
                    what);
    else
        logs().warn(
            "keychain {}: failed once its prompt was answered, after its caller had left: {}", what,
            failure->display());
}

} // namespace

Connection::Connection(std::shared_ptr<Call> call)
    : call_(std::move(call)) {}

Connection::~Connection() {
    if (service_) {
        g_object_set_data(G_OBJECT(service_), kCallKey, nullptr);
        g_object_unref(service_);
    }
}

Result<SecretService*, KeystoreError> Connection::open() {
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

GCancellable* Connection::cancellable() const {
    return call_->cancellable();
}

KeystoreError Connection::error_of(GError* error) {
    std::string text = error && error->message ? error->message : "unknown keychain error";
    if (error) g_error_free(error);
    if (auto why = call_->why_cancelled()) text = std::move(*why);
    return KeystoreError{std::move(text)};
}

bool Connection::cancelled() {
    return call_->why_cancelled().has_value();
}

bool Connection::dismissed() {
    return call_->dismissed();
}

void Connection::gave_way(std::string why) {
    call_->gave_way(std::move(why));
}

std::optional<KeystoreError>
run_call(KeychainLimits limits, std::string what, bool lasting,
         std::function<std::optional<KeystoreError>(Connection&)> body) {
    auto call = std::make_shared<Call>(limits, lasting);
    {
        std::lock_guard lk(calls_mutex());
        if (exiting) return KeystoreError{"the keychain call was cancelled at exit"};
        calls().insert(call);
    }
    std::thread([call, body = std::move(body), what = std::move(what), lasting] {
        Connection connection(call);
        auto failure = body(connection);
        call->finish();
        if (call->left_by_caller()) log_late_outcome(what, *call, lasting, failure);
    }).detach();
    auto left = call->wait();
    {
        std::lock_guard lk(calls_mutex());
        calls().erase(call);
    }
    return left;
}

} // namespace keychain_detail

void end_keychain_calls_at_exit() {
    using namespace keychain_detail;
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
    using namespace keychain_detail;
    std::lock_guard lk(observer_mutex());
    prompt_observer() = std::move(observer);
    if (prompt_observer() && open_prompts > 0) prompt_observer()(true);
}

} // namespace qm
