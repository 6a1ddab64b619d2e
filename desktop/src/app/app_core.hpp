#pragma once
// The start-up of a normal run, in its fixed order: the start-up recovery, the autostart
// migration, the update marker, the runtime, the settings, the keychain stores (made on the
// keychain's own thread), the service client, the application state, the local API, the command
// table, the updater, the background tasks and the theme; the tray comes right after
// (`create_tray`).
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "commands/command.hpp"
#include "keystore/declinable_stores.hpp"
#include "keystore/keychain_store.hpp"
#include "keystore/stored_credentials.hpp"
#include "util/folders.hpp"

namespace qm {
class Runtime;
class AppState;
class CredentialStore;
class LocalApi;
class SecretStore;
class SystemProxyControl;
} // namespace qm

namespace qm::platform {
class ShellUiEvents;
class TrayIndicator;
} // namespace qm::platform

namespace qm::app {

struct AppCore {
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<platform::ShellUiEvents> events;
    std::shared_ptr<AppState> state;
    std::shared_ptr<const commands::CommandServices> services;
    std::shared_ptr<platform::TrayIndicator> tray;
    std::shared_ptr<LocalApi> local_api;
    bool show_at_start = true; // false: the client starts in the tray

    // Before the window goes: the local API closes its port, no more events reach the window,
    // then every task stops.
    void shut_down();
};

// The run's stores over what the keychain probes chose (the keychain's where it answers, else
// memory), and the session the start takes: not one the person took back in an earlier run.
struct KeychainStores {
    DeclinableStores stores;
    std::optional<StoredCredentials> session;
};

// Starts the keychain probes on a thread of their own, and there after them the clean-up of what
// an earlier run took back (by the record in the data folder `data`): a locked keyring asks the
// person, who may take minutes, and a slow one holds the clean-up up to its time limit, so a
// start shows its window and runs its loop meanwhile. Call it once logging runs: the probes log
// when the keychain does not answer.
std::future<KeychainStores> probe_keychain(std::string identifier, std::filesystem::path data);
// The same over what `probe` reads (tests: a keychain's stand-in).
std::future<KeychainStores> probe_keychain(std::function<KeychainProbe()> probe,
                                           std::filesystem::path data);

struct AppCoreOptions {
    // The program's file as read at start, and what the page's restart does (the normal exit
    // path, then a new image). Without `request_restart` there is no updater.
    std::filesystem::path executable;
    std::function<void()> request_restart;
    bool started_minimized = false;
    // The monitor, the session watcher and reconnect on start.
    bool background_tasks = false;
    // The answer of probe_keychain started earlier; none: the start-up probes here.
    std::future<KeychainStores> keychain;
    // Stand-ins for tests: the system-proxy control (none: this machine's settings) and the
    // desktop pieces of the commands (each none: the real one).
    std::shared_ptr<SystemProxyControl> proxy;
    std::shared_ptr<platform::Clipboard> clipboard;
    std::shared_ptr<platform::Autostart> autostart;
    std::shared_ptr<platform::KnownFolders> known_folders;
    std::shared_ptr<platform::UrlOpener> opener;
    std::shared_ptr<platform::FileRevealer> revealer;
};

// The start-up up to the keychain: what needs no answer from it (the start-up recovery, the
// autostart migration, the update marker, the runtime, the settings, the theme), and whether the
// window shows at start. Main thread.
struct CoreStart;
std::shared_ptr<CoreStart> begin_app_core(shell::Shell& shell, const AppFolders& folders,
                                          AppCoreOptions options = {});
bool shows_at_start(const CoreStart& start);
// The rest, with the keychain's answer: builds the objects and binds the commands to `shell`;
// starts the background update check when there is an updater. Main thread: it waits for no
// keychain call. Fails when the service client cannot be made.
Result<AppCore, Failure> finish_app_core(shell::Shell& shell, std::shared_ptr<CoreStart> start,
                                         KeychainStores keychain);
// Both halves, waiting for the keychain between them.
Result<AppCore, Failure> build_app_core(shell::Shell& shell, const AppFolders& folders,
                                        AppCoreOptions options = {});

// The tray indicator, its menu acting on the state, and the state's tray texts through it.
// The icon goes to `icon_folder`. Main thread.
void create_tray(AppCore& core, shell::Shell& shell, const std::filesystem::path& icon_folder,
                 std::span<const unsigned char> icon_png);

} // namespace qm::app
