#include "updater/update_setup.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>

#include "config/app_config.hpp"
#include "logging/logging.hpp"
#include "updater/update_check.hpp"

namespace qm::updater {

UpdateContext make_update_context(std::shared_ptr<AppState> state, shell::Shell& shell,
                                  std::shared_ptr<http::HttpTransport> transport,
                                  std::filesystem::path executable,
                                  std::function<void()> request_restart) {
    UpdateContext context{
        .state = std::move(state),
        .updater = std::make_shared<Updater>(
            updater_settings(config::app_config(), std::move(executable)), std::move(transport)),
        .unless_window_visible =
            [&shell](std::function<void()> fn) {
                // Asked on the main thread, where the window lives; nobody waits for the answer.
                shell.dispatch([&shell, fn = std::move(fn)] {
                    if (!shell.visible()) fn();
                });
            },
        .request_restart = std::move(request_restart),
    };
    return context;
}

void start_update_check_loop(const UpdateContext& context) {
    boost::asio::co_spawn(context.state->runtime().executor(),
                          update_check_loop(context, timer_sleeper()),
                          [](std::exception_ptr failure) {
                              if (!failure) return;
                              try {
                                  std::rethrow_exception(failure);
                              } catch (const std::exception& e) {
                                  logger("updater").error("update check loop failed: {}",
                                                          e.what());
                              } catch (...) {
                                  logger("updater").error("update check loop failed");
                              }
                          });
}

} // namespace qm::updater
