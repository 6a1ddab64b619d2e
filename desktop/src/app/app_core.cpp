#include "app/app_core.hpp"

#include <cstdlib>

#include <boost/asio/post.hpp>

#include "api/api_client.hpp"
#include "app/exit_handler.hpp"
#include "app/exit_path.hpp"
#include "app/tray_actions.hpp"
#include "app/window_ops.hpp"
#include "commands/dispatcher.hpp"
#include "config/app_config.hpp"
#include "keystore/keychain_store.hpp"
#include "localapi/desktop_backend.hpp"
#include "localapi/local_api.hpp"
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

namespace qm::app {

void AppCore::shut_down() {
    if (local_api) local_api->stop();
    if (events) events->detach();
    if (state) state->set_tray_view(nullptr);
    tray.reset();
    if (runtime) runtime->stop();
}

Result<AppCore, Failure> build_app_core(shell::Shell& shell, const AppFolders& folders) {
    AppCore core;
    core.runtime = Runtime::create();

    Settings settings = Settings::load(folders.data);
    // Reconnecting on start comes with the start-up routine; the state holds none here.
    settings.system_proxy_key.reset();
    const std::string identifier(kAppIdentifier);
    auto credentials = choose_credential_store(identifier);
    const std::string api_base =
        choose_api_base(std::getenv("QUILLMARK_API_BASE"), settings.api_base);
    auto api = ApiClient::create(api_base, credentials,
                                 std::string(config::app_config().identity.version));
    if (!api) return fail("service client: " + api.error().display());

    core.events = std::make_shared<platform::ShellUiEvents>(shell);
    core.state = AppState::create({
        .data_dir = folders.data,
        .log_dir = folders.logs,
        .version = std::string(config::app_config().identity.version),
        .api = *api,
        .proxy_control = WindowsSystemProxy::create(folders.data),
        .settings = std::move(settings),
        .runtime = core.runtime,
        .events = core.events,
        .notifier = platform::make_desktop_notifier(core.runtime->blocking_executor()),
    });

    add_exit_step([state = core.state] { give_back_on_exit(*state); });
    shell.on_close_request([state = core.state] { return window_may_close(state.get()); });

    // The local API: its token lives in the keychain entry "local-api-token" (in memory for the
    // run when no keychain answers). The token is read on the blocking pool, so the synchronous
    // token commands find it cached instead of waiting on the keychain on the main thread.
    core.local_api = std::make_shared<LocalApi>(
        choose_secret_store(identifier), core.runtime->executor(),
        [](const std::shared_ptr<AppState>& state) { return std::make_shared<DesktopBackend>(state); });
    boost::asio::post(core.runtime->blocking_executor(), [api = core.local_api] { api->token(); });
    if (core.state->settings().local_api_enabled)
        core.state->spawn("local api start", local_api_startup_task(core.local_api, core.state));

    auto services = std::make_shared<commands::CommandServices>();
    services->shell = &shell;
    services->runtime = core.runtime;
    services->state = core.state;
    services->api = core.local_api;
    services->clipboard = platform::make_gtk_clipboard();
    services->opener = platform::make_system_url_opener();
    services->revealer = platform::make_system_file_revealer();
    services->known_folders = platform::make_xdg_known_folders();
    services->autostart = platform::XdgAutostart::for_user();
    services->save_dialog = platform::make_gtk_save_dialog();
    core.services = services;
    commands::bind_commands(shell, core.services);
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
    state->set_tray_view(core.tray);
    state->refresh_tray();
}

} // namespace qm::app
