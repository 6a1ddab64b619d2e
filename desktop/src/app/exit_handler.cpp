#include "app/exit_handler.hpp"

#include <utility>

#include "logging/logging.hpp"
#include "state/app_state.hpp"
#include "sysproxy/system_proxy_control.hpp"

namespace qm::app {
namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("app");
    return logger;
}

} // namespace

void give_back_on_exit(AppState& state, std::chrono::milliseconds switch_wait) {
    // A switch-on still applying has not written its recovery file yet: looking now would miss
    // it, and the setting would then point at a port closed below.
    if (!state.end_system_proxy_switching(switch_wait))
        logs().warn("exit: a switch of the system proxy is still running");
    const bool held = std::exchange(*state.lock_system_proxy_key(), std::nullopt).has_value();
    SystemProxyControl& proxy = *state.proxy_control;
    if (held || proxy.has_recovery()) {
        if (auto restored = proxy.restore(); restored)
            logs().info("system proxy restored on exit");
        else
            logs().error("restore on exit failed: {}", restored.error().display());
    }
    // After a failed restore the logon entry is the last way back for the user's setting.
    if (!proxy.has_recovery()) state.arming().clear_run_once();
    clear_running_keys(*state.lock_running());
}

void give_back_after_runtime(AppState& state) {
    SystemProxyControl& proxy = *state.proxy_control;
    *state.lock_system_proxy_key() = std::nullopt;
    if (proxy.has_recovery()) {
        if (auto restored = proxy.restore(); restored)
            logs().info("system proxy restored after a late switch");
        else
            logs().error("restore after a late switch failed: {}", restored.error().display());
    }
    if (!proxy.has_recovery()) state.arming().clear_run_once();
}

bool window_may_close(AppState* state) {
    return state && !state->settings().close_to_tray;
}

} // namespace qm::app
