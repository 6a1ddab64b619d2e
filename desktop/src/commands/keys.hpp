#pragma once
// The key table's commands: list, connect and disconnect, change IP, the system proxy, fixing
// the connection and the proxy test. Thin layers over the state's key lifecycle.
#include <cstdint>
#include <optional>

#include "commands/account.hpp"

namespace qm {
class Runtime;
}

namespace qm::commands {

namespace key_messages {
inline constexpr std::string_view kTestNotConnected = "Hãy kết nối key trước khi kiểm tra.";
inline constexpr std::string_view kProxyWorks = "Proxy hoạt động tốt.";
inline constexpr std::string_view kSameAddress =
    "IP qua proxy trùng IP gốc. Kiểm tra danh sách bỏ qua proxy hoặc thử Đổi IP.";
inline constexpr std::string_view kProxyFailed =
    "Không đi qua được proxy. Hãy Đổi IP hoặc kiểm tra hạn key.";
} // namespace key_messages

// The key rows: from the cached list when it holds keys and no refresh is asked, else after one.
JsonResult key_rows(AppState& state, bool refresh);
// Connects (remembering the port) and, when asked, points the system proxy at the key.
JsonResult connect(AppState& state, std::int64_t id, std::optional<std::int64_t> province_id,
                   bool system_proxy);
JsonResult disconnect(AppState& state, std::int64_t id);
JsonResult change_ip_now(AppState& state, std::int64_t id, std::optional<std::int64_t> province_id);
// A key: the system proxy on for it (connecting it first); none: the system proxy off (null).
JsonResult switch_system_proxy(AppState& state, std::optional<std::int64_t> id);
JsonResult fix_connection(AppState& state);
// Nothing to install here: an empty job on the blocking pool, kind systemProxy if it cannot run.
JsonResult install_helper(Runtime& runtime);

// Asks an echo service through the key's port and directly, at the same time; the address seen
// through the port becomes the key's public IP when the key still runs with the same upstream.
JsonResult test_proxy(AppState& state, std::int64_t id);

} // namespace qm::commands
