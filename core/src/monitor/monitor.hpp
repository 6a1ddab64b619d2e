#pragma once
// The background tasks of the application state: the monitor (automatic IP changes, dead
// upstreams, expiry notices, the periodic key-list refresh), the session-expiry watcher and
// reconnect on start.
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api/session_events.hpp"
#include "state/app_state.hpp"

namespace qm {

namespace monitor_texts {
inline constexpr const char* kAutoChangedTitle = "Đã tự đổi IP";
inline constexpr const char* kAutoChangedBody =
    "IP cũ không phản hồi nên Quillmark đã đổi sang IP mới.";
inline constexpr const char* kProxyOffTitle = "Đã tắt proxy hệ thống";
inline constexpr const char* kProxyOffBody =
    "IP hiện tại không phản hồi. Máy đã dùng lại mạng trực tiếp. Hãy Đổi IP rồi bật lại.";
inline constexpr const char* kProxyOffUnknownBody =
    "Chưa rõ địa chỉ của key vì mất liên lạc với máy chủ. Máy đã dùng lại mạng trực tiếp; app vẫn "
    "tự hỏi lại địa chỉ, hãy bật lại khi key có IP.";
inline constexpr const char* kExpiringTitle = "Key sắp hết hạn";
inline constexpr const char* kExpiredTitle = "Key đã hết hạn";
inline constexpr const char* kSessionExpiredTitle = "Phiên đăng nhập đã hết hạn";
inline constexpr const char* kSessionExpiredBody = "Vui lòng đăng nhập lại để tiếp tục.";
} // namespace monitor_texts

// A pause of 1 s, then a pass, for ever.
boost::asio::awaitable<void> monitor_loop(std::shared_ptr<AppState> state);
// One pass: what the loop runs after each pause. `pass` counts from 1; `now` is the time of the
// rotation and dead-upstream steps.
boost::asio::awaitable<void> monitor_pass(std::shared_ptr<AppState> state, std::uint64_t pass,
                                          UtcTime now);

bool is_auto_rotate_due(UtcTime now, const RunningKey& key);
boost::asio::awaitable<void> auto_rotate_task(std::shared_ptr<AppState> state, std::int64_t id);

struct DeadUpstream {
    std::int64_t key_id = 0;
    bool may_change = false;      // the service allows a change now
    bool address_unknown = false; // the key's address is not known, rather than not answering
    friend bool operator==(const DeadUpstream&, const DeadUpstream&) = default;
};
// Called under the running lock; records the failure count it acted on.
std::optional<DeadUpstream> check_dead_upstream(UtcTime now, std::int64_t id, RunningKey& key);

// The notices before and at expiry, and the disconnect of expired running keys, as of the time
// the scan starts.
boost::asio::awaitable<void> expiry_scan(std::shared_ptr<AppState> state);

boost::asio::awaitable<void> session_expiry_watcher(std::shared_ptr<AppState> state,
                                                    std::shared_ptr<SessionEventReceiver> receiver);
boost::asio::awaitable<void> reconnect_on_start(std::shared_ptr<AppState> state,
                                                std::int64_t key_id);

} // namespace qm
