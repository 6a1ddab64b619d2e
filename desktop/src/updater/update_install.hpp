#pragma once
// Installing the pending update: download with progress, verify, give the network back, stop
// every port, leave `update-pending.txt` for the next start, replace our executable and ask for
// a restart. Until the executable is replaced, any failure leaves the client running as it was
// (the network and ports are touched only after the release has been verified).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "state/app_error.hpp"
#include "sysproxy/system_proxy_control.hpp"
#include "updater/update_context.hpp"

namespace qm::updater {

inline constexpr std::string_view kUpdateMarkerFile = "update-pending.txt";

// `update-progress` with `UpdateProgress`. Any thread; a failure to deliver is ignored.
void emit_update_progress(AppState& state, std::uint64_t downloaded,
                          std::optional<std::uint64_t> total);

// Restores the system proxy when a key held it or a recovery file exists; answers whether
// something was restored. Blocks: run it on the blocking pool.
Result<bool, SysProxyError> release_network_blocking(SystemProxyControl& control,
                                                     bool had_system_proxy_key);

// Answers once the new program is in place and a restart has been asked for.
boost::asio::awaitable<Result<void, AppError>> update_install(UpdateContext context);

} // namespace qm::updater
