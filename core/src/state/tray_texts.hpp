#pragma once
// The tray's texts, exactly as the user sees them.
#include <string_view>

namespace qm::tray_texts {

inline constexpr std::string_view kConnect = "Kết nối";
inline constexpr std::string_view kDisconnect = "Ngắt kết nối";
// The IP, the mode, the key's local port.
inline constexpr char kTooltipConnected[] = "Quillmark — Đã kết nối ({})\n{} · 127.0.0.1:{}";
inline constexpr std::string_view kTooltipIdle = "Quillmark — Chưa kết nối";
inline constexpr std::string_view kFetchingIp = "đang lấy IP";
inline constexpr std::string_view kAddressUnknown = "chưa rõ địa chỉ";
inline constexpr std::string_view kModeLocal = "cổng local";
inline constexpr std::string_view kModeSystem = "toàn máy";

} // namespace qm::tray_texts
