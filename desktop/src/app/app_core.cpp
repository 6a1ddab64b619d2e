#include "app/app_core.hpp"

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <future>
#include <utility>

#include "api/api_client.hpp"
#include "app/exit_handler.hpp"
#include "app/exit_path.hpp"
#include "app/startup_steps.hpp"
#include "app/tray_actions.hpp"
#include "app/window_ops.hpp"
#include "commands/dispatcher.hpp"
#include "config/app_config.hpp"
#include "http/http_transport.hpp"
#include "keystore/declinable_stores.hpp"
#include "keystore/keychain_store.hpp"
#include "localapi/desktop_backend.hpp"
#include "localapi/local_api.hpp"
#include "logging/logging.hpp"
#include "monitor/monitor.hpp"
#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/desktop_notifier.hpp"
#include "platform/file_revealer.hpp"
#include "platform/known_folders.hpp"
#include "platform/save_dialog.hpp"
#include "platform/shell_ui_events.hpp"
#include "platform/tray_indicator.hpp"
#include "platform/url_opener.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"
#include "sysproxy/windows_system_proxy.hpp"
#include "updater/installer.hpp"
#include "updater/update_setup.hpp"

namespace qm::app {
namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("app");
    return logger;
}

} // namespace

void AppCore::shut_down() {
    if (local_api) local_api->stop();
    if (events) events->detach();
    if (state) state->set_tray_view(nullptr);
    tray.reset();
    if (runtime) runtime->stop();
    if (state) give_back_after_runtime(*state);
    // An install the exit cut short stays where the stopped runtime left it.
    updater::remove_unfinished_releases();
}

std::future<KeychainStores> probe_keychain(std::function<KeychainProbe()> probe,
                                           std::filesystem::path data) {
    return std::async(std::launch::async, [probe = std::move(probe), data = std::move(data)] {
        auto read = probe();
        // A keychain write the person declines (a new keyring not made, say) leaves both stores
        // in memory for the rest of the run, as a start whose keychain could not be read does:
        // the sign-in goes on. A session or token the person took back in an earlier run, which
        // the keychain refused to forget, is not taken back now; it is deleted here, before the
        // service client exists to use the session.
        KeychainStores chosen{
            .stores = make_declinable_stores(
                read, std::make_shared<ReplacedSecrets>(data / kReplacedSecretsFile)),
        };
        chosen.session = chosen.stores.usable(std::move(read.stored));
        return chosen;
    });
}

std::future<KeychainStores> probe_keychain(std::string identifier, std::filesystem::path data) {
    return probe_keychain(
        [identifier = std::move(identifier)] { return probe_keychain_stores(identifier); },
        std::move(data));
}

struct CoreStart {
    AppFolders folders;
    AppCoreOptions options;
    std::string version;
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<SystemProxyControl> proxy;
    bool recovered = false;
    std::shared_ptr<platform::Autostart> autostart;
    std::optional<std::string> just_updated;
    Settings settings;
    std::optional<std::int64_t> previous_holder;
    bool reconnect = false;
    bool show_at_start = true;
};

std::shared_ptr<CoreStart> begin_app_core(shell::Shell& shell, const AppFolders& folders,
                                          AppCoreOptions options) {
    auto start = std::make_shared<CoreStart>();
    start->folders = folders;
    start->version = std::string(config::app_config().identity.version);
    logs().info("Quillmark Desktop {} starting on {}", start->version, QM_PLATFORM_NAME);
    // Before anything touches the network: a system proxy left by a crashed run goes back.
    start->proxy = options.proxy ? options.proxy : WindowsSystemProxy::create(folders.data);
    start->recovered = restore_left_system_proxy(*start->proxy);
    auto xdg_autostart = platform::XdgAutostart::for_user();
    const auto autostart_dir = xdg_autostart->entry_path().parent_path();
    start->autostart = options.autostart ? options.autostart : std::move(xdg_autostart);
    migrate_autostart_entry(autostart_dir, options.executable, *start->autostart);
    start->just_updated = read_update_marker(folders.data, start->version);
    if (int swept = updater::sweep_leftover_releases(options.executable); swept > 0)
        logs().info("removed {} update file(s) an earlier run left unfinished", swept);
    start->runtime = Runtime::create();

    start->settings = Settings::load(folders.data);
    // The state starts without a holder; the key is only reconnected when the user asked so.
    start->previous_holder = std::exchange(start->settings.system_proxy_key, std::nullopt);
    start->reconnect = start->settings.reconnect_on_start;
    start->show_at_start =
        show_window_at_start(start->just_updated.has_value(), options.started_minimized,
                             start->settings.start_minimized);
    // The loading view already wears the user's theme.
    apply_window_theme(shell, start->settings.theme);
    // Until the state exists there is nothing to keep running in the tray.
    shell.on_close_request([] { return true; });
    start->options = std::move(options);
    return start;
}

bool shows_at_start(const CoreStart& start) {
    return start.show_at_start;
}

Result<AppCore, Failure> build_app_core(shell::Shell& shell, const AppFolders& folders,
                                        AppCoreOptions options) {
    auto keychain =
        options.keychain.valid() ? std::move(options.keychain) : std::future<KeychainStores>();
    auto start = begin_app_core(shell, folders, std::move(options));
    if (!keychain.valid()) keychain = probe_keychain(std::string(kAppIdentifier), folders.data);
    return finish_app_core(shell, std::move(start), keychain.get());
}

Result<AppCore, Failure> finish_app_core(shell::Shell& shell, std::shared_ptr<CoreStart> start,
                                         KeychainStores keychain) {
    AppCore core;
    core.runtime = start->runtime;
    core.show_at_start = start->show_at_start;
    auto& options = start->options;
    const std::string& version = start->version;
    const auto& folders = start->folders;
    const auto previous_holder = start->previous_holder;
    const bool reconnect = start->reconnect;
    auto& settings = start->settings;
    auto& proxy = start->proxy;
    auto& autostart = start->autostart;
    auto& just_updated = start->just_updated;
    const bool recovered = start->recovered;
    auto credentials = keychain.stores.credentials;
    auto secrets = keychain.stores.secrets;
    const std::string api_base =
        choose_api_base(std::getenv("QUILLMARK_API_BASE"), settings.api_base);
    auto api = ApiClient::create(api_base, credentials, version, std::move(keychain.session));
    if (!api) return fail("service client: " + api.error().display());
    (*api)->set_keychain_executor(start->runtime->keychain_executor());
    if (auto echo = ip_echo_sources_from(std::getenv("QUILLMARK_IP_ECHO_URLS")); !echo.empty())
        (*api)->set_ip_echo_sources(std::move(echo));

    core.events = std::make_shared<platform::ShellUiEvents>(shell);
    core.state = AppState::create({
        .data_dir = folders.data,
        .log_dir = folders.logs,
        .version = version,
        .api = *api,
        .proxy_control = proxy,
        .settings = std::move(settings),
        .runtime = core.runtime,
        .events = core.events,
        .notifier = platform::make_desktop_notifier(core.runtime->blocking_executor()),
        .just_updated = just_updated,
        .recovered_on_start = recovered,
    });

    // Weak: the exit path outlives this start's objects in tests, and must not keep them.
    add_exit_step([weak = std::weak_ptr(core.state)] {
        if (auto state = weak.lock()) give_back_on_exit(*state);
    });
    shell.on_close_request([state = core.state] { return window_may_close(state.get()); });

    // The local API: its token lives in the keychain entry "local-api-token" (in memory for the
    // run when no keychain answers). A stored token is read on the keychain pool at start, so the
    // token commands, which also reach the keychain only from that pool, usually find it cached;
    // none is made until the API or the user needs it, as a keychain write can ask for the
    // keyring's password.
    core.local_api = std::make_shared<LocalApi>(std::move(secrets), core.runtime->executor(),
                                                [](const std::shared_ptr<AppState>& state) {
                                                    return std::make_shared<DesktopBackend>(state);
                                                });
    boost::asio::post(core.runtime->keychain_executor(),
                      [api = core.local_api] { api->load_token(); });
    if (core.state->settings().local_api_enabled)
        core.state->spawn("local api start", local_api_startup_task(core.local_api, core.state));

    auto services = std::make_shared<commands::CommandServices>();
    services->shell = &shell;
    services->runtime = core.runtime;
    services->state = core.state;
    services->api = core.local_api;
    services->clipboard = options.clipboard ? options.clipboard : platform::make_gtk_clipboard();
    services->opener = options.opener ? options.opener : platform::make_system_url_opener();
    services->revealer =
        options.revealer ? options.revealer : platform::make_system_file_revealer();
    services->known_folders =
        options.known_folders ? options.known_folders : platform::make_xdg_known_folders();
    services->autostart = std::move(autostart);
    services->save_dialog = platform::make_gtk_save_dialog();
    if (options.request_restart) {
        if (auto transport = http::HttpTransport::create(); transport) {
            auto update = std::make_shared<updater::UpdateContext>(updater::make_update_context(
                core.state, shell, *transport, options.executable, options.request_restart));
            // A run against a fake service (make demo) asks no real update host.
            const char* check = std::getenv("QUILLMARK_UPDATE_CHECK");
            services->update_check_loop = !check || std::string_view(check) != "off";
            if (services->update_check_loop) updater::start_update_check_loop(*update);
            services->update = std::move(update);
        } else {
            logs().error("updater unavailable: {}", transport.error());
        }
    }
    core.services = services;
    commands::bind_commands(shell, core.services);

    if (options.background_tasks) {
        auto& state = core.state;
        state->spawn("monitor", monitor_loop(state));
        state->spawn("session watcher",
                     session_expiry_watcher(state, state->api->session_events()));
        if (reconnect && state->api->is_logged_in() && previous_holder)
            state->spawn("reconnect on start", reconnect_on_start(state, *previous_holder));
    }
    return core;
}

void create_tray(AppCore& core, shell::Shell& shell, const std::filesystem::path& icon_folder,
                 std::span<const unsigned char> icon_png) {
    auto state = core.state;
    shell::Shell* window = &shell;
    auto show = [window] { window->dispatch([window] { show_main_window(*window); }); };
    platform::TrayMenuActions actions{
        .open = [window] { show_main_window(*window); },
        .toggle = [state, show] { state->spawn("tray toggle", tray_toggle_key(state, show)); },
        .change = [state] { state->spawn("tray change IP", tray_change_ip(state)); },
        .fix = [state] { state->spawn("tray fix Internet", tray_fix_internet(state)); },
        .quit = [window] { window->quit(); },
    };
    core.tray = platform::TrayIndicator::create(
        std::move(actions), [window](std::function<void()> fn) { window->dispatch(std::move(fn)); },
        icon_folder, icon_png);
    // Until the first status change the menu keeps its creation texts: "Kết nối" enabled, so
    // that without a key it opens the window.
    state->set_tray_view(core.tray);
    // Stock GNOME has no tray: there, "into the tray" means minimized.
    shell.set_tray_host_check([tray = std::weak_ptr(core.tray)] {
        auto held = tray.lock();
        return held && held->host_present();
    });
}

} // namespace qm::app
