#include "app/app_core.hpp"

#include <cstdlib>

#include "api/api_client.hpp"
#include "commands/dispatcher.hpp"
#include "config/app_config.hpp"
#include "keystore/keychain_store.hpp"
#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/file_revealer.hpp"
#include "platform/known_folders.hpp"
#include "platform/save_dialog.hpp"
#include "platform/shell_ui_events.hpp"
#include "platform/url_opener.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"
#include "sysproxy/windows_system_proxy.hpp"

namespace qm::app {

void AppCore::shut_down() {
    if (events) events->detach();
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
    });

    auto services = std::make_shared<commands::CommandServices>();
    services->shell = &shell;
    services->runtime = core.runtime;
    services->state = core.state;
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

} // namespace qm::app
