#pragma once
// How the application builder sets the updater up: the context over the real shell, and the
// start of the background check.
#include <filesystem>
#include <functional>
#include <memory>

#include "http/http_transport.hpp"
#include "shell/shell.hpp"
#include "updater/update_context.hpp"

namespace qm::updater {

// The updater of this build (its endpoint and key from the application configuration), the
// window question answered on the main thread, and `request_restart`: what the page's restart()
// does, the normal exit path followed by a restart. `executable` is the program's file as read
// at start (`shell::current_executable()`). The shell must outlive the runtime's tasks.
UpdateContext make_update_context(std::shared_ptr<AppState> state, shell::Shell& shell,
                                  std::shared_ptr<http::HttpTransport> transport,
                                  std::filesystem::path executable,
                                  std::function<void()> request_restart);

// Starts `update_check_loop` on the state's runtime, once per run; a failure of the task is
// logged, never thrown.
void start_update_check_loop(const UpdateContext& context);

} // namespace qm::updater
