#pragma once
// Looking for a newer signed release: on demand (`update_check`), and in the background 20 s
// after start and every six hours after each check (`update_check_loop`). A found release is the
// pending update; the loop announces each newly found version once.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "state/app_error.hpp"
#include "updater/update_context.hpp"
#include "updater/update_info.hpp"

namespace qm::updater {

inline constexpr std::chrono::seconds kFirstCheckDelay{20};
inline constexpr std::chrono::seconds kCheckInterval{21600};

// The pending update's info, or none. No network.
std::optional<UpdateInfo> pending_update_info(AppState& state);

// The one check behind the command and the loop (the context is copied: the task may outlive
// its caller). A manual check answers its failure; a
// background one never fails: it answers what is pending (nothing for a bad endpoint).
boost::asio::awaitable<Result<std::optional<UpdateInfo>, AppError>>
check_for_update(UpdateContext context, bool manual);

// Waits the given time; false when the program is ending and the loop should stop.
using Sleeper = std::function<boost::asio::awaitable<bool>(std::chrono::seconds)>;
// A sleeper on a timer of the awaiting task's executor.
Sleeper timer_sleeper();

// The background task: started once at start-up, runs until the process ends (or the sleeper
// says so).
boost::asio::awaitable<void> update_check_loop(UpdateContext context, Sleeper sleep);

} // namespace qm::updater
