#include "peers/keyring_daemon.hpp"

// For the encoded secret of gnome-keyring's own calls.
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "keystore/keychain_store.hpp"

namespace qm::testing {

using namespace std::chrono_literals;

namespace {

constexpr const char* kPrompter = "/usr/libexec/gcr-prompter";

} // namespace

KeyringDaemon::KeyringDaemon(Options options)
    : options_(std::move(options)) {
    if (!have_program("dbus-run-session") || !have_program("gnome-keyring-daemon")) {
        why_not_ = "dbus-run-session or gnome-keyring-daemon is not installed";
        return;
    }
    if (options_.prompter && !std::filesystem::exists(kPrompter)) {
        why_not_ = "the keyring's prompter (gcr) is not installed";
        return;
    }
    if (options_.prompter && !std::getenv("DISPLAY")) {
        why_not_ = "the keyring's prompter needs a display";
        return;
    }
    const auto root = dir_.path();
    for (const char* sub : {"home", "run", "services", "data", "config", "cache"})
        std::filesystem::create_directories(root / sub);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    // The one service the bus may start: the prompter, when the test answers it.
    if (options_.prompter)
        std::ofstream(root / "services" / "org.gnome.keyring.SystemPrompter.service")
            << "[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\nExec=" << kPrompter << "\n";
    std::ofstream(root / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
           "1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><keep_umask/>\n"
        << "<listen>unix:tmpdir=" << root.string() << "</listen><auth>EXTERNAL</auth>\n"
        << "<servicedir>" << (root / "services").string() << "</servicedir>\n"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // Without a password the daemon makes no keyring at all. The bus outlives the daemon, as a
    // desktop's does: a daemon that ends shows as its name leaving the bus, not as the bus going
    // away under its clients.
    const std::string daemon =
        options_.password.empty()
            ? "gnome-keyring-daemon --foreground --components=secrets </dev/null"
            : "gnome-keyring-daemon --foreground --unlock --components=secrets";
    std::ofstream(root / "session.sh")
        << "echo $$ > '" << (root / "session.pid").string()
        << "'\nprintf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '" << (root / "addr.tmp").string()
        << "' && mv '" << (root / "addr.tmp").string() << "' '" << (root / "addr").string()
        << "'\nsh -c 'echo $$ > \"$1\"; exec " << daemon << "' daemon '" << (root / "pid").string()
        << "'\necho $? > '" << (root / "ended").string() << "'\nexec sleep 3600\n";
    const std::string script = "exec sh '" + (root / "session.sh").string() + "'";
    ChildProcess::Options run{
        .argv = {"dbus-run-session", "--config-file=" + (root / "bus.conf").string(), "--", "sh",
                 "-c", script},
        .env = {{"HOME", (root / "home").string()},
                {"XDG_RUNTIME_DIR", (root / "run").string()},
                {"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_CACHE_HOME", (root / "cache").string()}},
        .output = root / "keyring.log",
    };
    if (!options_.password.empty()) run.stdin_text = options_.password;
    process_ = std::make_unique<ChildProcess>(std::move(run));
    for (int i = 0; i < 100 && !std::filesystem::exists(root / "pid"); ++i)
        std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 100 && !std::filesystem::exists(root / "addr"); ++i)
        std::this_thread::sleep_for(50ms);
    if (!std::filesystem::exists(root / "addr") || !std::filesystem::exists(root / "pid")) {
        why_not_ = "the session bus did not start";
        return;
    }
    std::ifstream(root / "pid") >> daemon_pid_;
    std::getline(std::ifstream(root / "addr"), address_);
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // Ready once a write goes through (the daemon needs a moment to own its name); without a
    // keyring a write would ask for one, so a read must do.
    KeychainSecretStore probe("com.quillmark.test.ready", "probe", {1000ms, 1000ms});
    for (int i = 0; i < 50; ++i) {
        if (options_.password.empty() ? bool(probe.get()) : bool(probe.set("ready"))) return;
        std::this_thread::sleep_for(100ms);
    }
    why_not_ = "gnome-keyring did not answer on the session bus";
}

KeyringDaemon::~KeyringDaemon() {
    // Only processes still running: the pid of one that ended may already be another program's.
    const bool session_runs = process_ && process_->running();
    if (daemon_pid_ > 0 && session_runs && !ended()) {
        ::kill(daemon_pid_, SIGCONT);
        ::kill(daemon_pid_, SIGTERM);
        // It writes its keyrings as it ends: the folder is removed only after that.
        for (int i = 0; i < 1000 && !ended(); ++i)
            std::this_thread::sleep_for(10ms);
    }
    // Then the session: its bus ends with it, and the prompter with the bus.
    pid_t session = 0;
    std::ifstream(dir_.path() / "session.pid") >> session;
    if (session > 0 && session_runs) ::kill(session, SIGTERM);
    if (process_) process_->wait(5s);
}

bool KeyringDaemon::ended() const {
    return std::filesystem::exists(dir_.path() / "ended");
}

std::map<std::string, std::string> KeyringDaemon::environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_}};
}

bool KeyringDaemon::lock() {
    return lock("/org/freedesktop/secrets/collection/login");
}

bool KeyringDaemon::restart_locked() {
    if (restarted_ || daemon_pid_ <= 0 || ended()) return false;
    ::kill(daemon_pid_, SIGTERM);
    // It writes its keyrings as it ends.
    for (int i = 0; i < 1000 && !ended(); ++i)
        std::this_thread::sleep_for(10ms);
    if (!ended()) return false;
    const auto root = dir_.path();
    restarted_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"},
        .env = {{"HOME", (root / "home").string()},
                {"XDG_RUNTIME_DIR", (root / "run").string()},
                {"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_CACHE_HOME", (root / "cache").string()},
                {"DBUS_SESSION_BUS_ADDRESS", address_}},
        .output = root / "keyring-restarted.log",
        .stdin_text = "",
    });
    // Ready once it answers a read of an entry no one wrote, which asks nothing.
    KeychainSecretStore probe("com.quillmark.test.restarted", "probe", {1000ms, 1000ms});
    for (int i = 0; i < 50; ++i) {
        if (probe.get()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// --- other keyrings ---------------------------------------------------------------------------

namespace {

// What a second keyring is made and unlocked through without a prompt.
constexpr const char* kInternal = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

// The service with a session for secrets, or none; the caller's reference.
SecretService* open_service() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    g_clear_error(&error);
    return service;
}

// A call of gnome-keyring's own interface with the password as its last argument; the reply, or
// none when the service refused.
GVariant* call_with_password(SecretService* service, const char* method, GVariant* first,
                             const std::string& password, const GVariantType* reply) {
    SecretValue* value =
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    GVariant* master = g_variant_ref_sink(secret_service_encode_dbus_secret(service, value));
    secret_value_unref(value);
    GVariant* args[] = {first, master};
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), "org.freedesktop.secrets",
        "/org/freedesktop/secrets", kInternal, method, g_variant_new_tuple(args, 2), reply,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_variant_unref(master);
    g_clear_error(&error);
    return answer;
}

GHashTable* entry_attributes(const std::string& service, const std::string& user) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return attributes;
}

} // namespace

std::string KeyringDaemon::add_keyring(const std::string& label) {
    SecretService* service = open_service();
    if (!service) return {};
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label.c_str()));
    GVariant* answer =
        call_with_password(service, "CreateWithMasterPassword", g_variant_builder_end(&properties),
                           options_.password, G_VARIANT_TYPE("(o)"));
    g_object_unref(service);
    if (!answer) return {};
    const gchar* path = nullptr;
    g_variant_get(answer, "(&o)", &path);
    std::string keyring = path;
    g_variant_unref(answer);
    return keyring;
}

bool KeyringDaemon::lock(const std::string& keyring) {
    // Through the service's own method, as the desktop's lock does: no prompt, no cache of ours.
    const auto result =
        run_command({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                     "--object-path", "/org/freedesktop/secrets", "--method",
                     "org.freedesktop.Secret.Service.Lock", "['" + keyring + "']"},
                    environment());
    return result.exit_code == 0;
}

bool KeyringDaemon::unlock(const std::string& keyring) {
    SecretService* service = open_service();
    if (!service) return false;
    GVariant* answer =
        call_with_password(service, "UnlockWithMasterPassword",
                           g_variant_new_object_path(keyring.c_str()), options_.password, nullptr);
    g_object_unref(service);
    if (!answer) return false;
    g_variant_unref(answer);
    return true;
}

bool KeyringDaemon::store(const std::string& keyring, const std::string& service,
                          const std::string& user, const std::string& text) {
    SecretService* secret_service = open_service();
    if (!secret_service) return false;
    GHashTable* attributes = entry_attributes(service, user);
    SecretValue* value =
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    GError* error = nullptr;
    // No schema: the program finds its entries by service and user alone.
    const bool stored =
        secret_service_store_sync(secret_service, nullptr, attributes, keyring.c_str(),
                                  "Quillmark Desktop (test)", value, nullptr, &error);
    g_clear_error(&error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(secret_service);
    return stored;
}

std::vector<std::string> KeyringDaemon::texts(const std::string& keyring,
                                              const std::string& service, const std::string& user) {
    std::vector<std::string> texts;
    SecretService* secret_service = open_service();
    if (!secret_service) return texts;
    GHashTable* attributes = entry_attributes(service, user);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        secret_service, nullptr, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_clear_error(&error);
    const std::string inside = keyring + "/";
    for (GList* it = items; it; it = it->next) {
        const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(it->data));
        if (!path.starts_with(inside)) continue;
        if (SecretValue* value = secret_item_get_secret(SECRET_ITEM(it->data))) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            texts.emplace_back(bytes, length);
            secret_value_unref(value);
        }
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(secret_service);
    return texts;
}

// --- the prompt ---------------------------------------------------------------------------

namespace {

std::vector<std::string> prompt_windows() {
    std::istringstream lines(
        run_command({"xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"}).output);
    std::vector<std::string> windows;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) windows.push_back(line);
    return windows;
}

} // namespace

std::optional<KeyringPrompt> KeyringPrompt::wait_shown(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        if (auto windows = prompt_windows(); !windows.empty()) {
            // Its fields take keys once it has focus.
            run_command({"xdotool", "windowfocus", "--sync", windows.front()});
            return KeyringPrompt(windows.front());
        }
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

bool KeyringPrompt::none_shown() {
    return prompt_windows().empty();
}

void KeyringPrompt::answer(const std::string& password, bool confirm) const {
    run_command({"xdotool", "type", "--window", window_, "--delay", "20", password});
    if (confirm) {
        run_command({"xdotool", "key", "--window", window_, "Tab"});
        run_command({"xdotool", "type", "--window", window_, "--delay", "20", password});
    }
    run_command({"xdotool", "key", "--window", window_, "Return"});
}

void KeyringPrompt::dismiss() const {
    // Through the focused window, not `--window`: the prompt closes on the press, so xdotool
    // would send the release to a window that is gone, and the server would repeat Escape into
    // whatever window is under the pointer until the next Escape.
    run_command({"xdotool", "windowfocus", "--sync", window_});
    run_command({"xdotool", "key", "Escape"});
}

} // namespace qm::testing
