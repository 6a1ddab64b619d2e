#pragma once
// What the tray menu's items do. Each runs as a task on the runtime; errors become
// notifications, never command errors.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

namespace qm {
class AppState;
}

namespace qm::app {

inline constexpr const char* kTrayTitle = "Quillmark";

// Connects or disconnects the home key (through the system proxy when `systemProxyOnConnect`
// is on); without a home key, or after a failure, `show_window` brings the window up.
boost::asio::awaitable<void> tray_toggle_key(std::shared_ptr<AppState> state,
                                             std::function<void()> show_window);
// A new IP for the home key, as the change-IP button asks for one.
boost::asio::awaitable<void> tray_change_ip(std::shared_ptr<AppState> state);
// Direct Internet access back, told by a notification either way.
boost::asio::awaitable<void> tray_fix_internet(std::shared_ptr<AppState> state);

} // namespace qm::app
