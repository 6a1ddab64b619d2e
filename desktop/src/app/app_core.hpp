#pragma once
// The objects the commands work on, made in the start-up's order: the runtime, the settings,
// the credential store, the service client and the application state; then the command table
// is bound to the window. Until the start-up routine exists, `run` makes them here.
#include <filesystem>
#include <memory>
#include <span>

#include "commands/command.hpp"
#include "util/folders.hpp"

namespace qm {
class Runtime;
class AppState;
class LocalApi;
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

    // Before the window goes: the local API closes its port, no more events reach the window,
    // then every task stops.
    void shut_down();
};

// Builds the objects and binds the commands to `shell`. Main thread. Fails when the service
// client cannot be made (a malformed API base).
Result<AppCore, Failure> build_app_core(shell::Shell& shell, const AppFolders& folders);

// The tray indicator, its menu acting on the state, and the state's tray texts through it.
// The icon goes to `icon_folder`. Main thread.
void create_tray(AppCore& core, shell::Shell& shell, const std::filesystem::path& icon_folder,
                 std::span<const unsigned char> icon_png);

} // namespace qm::app
