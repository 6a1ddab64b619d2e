#pragma once
// The script injected at document start into our page only: it defines window.__QM__.
#include <string_view>

namespace qm::shell {

// The name of the script-message handler the page posts to.
inline constexpr std::string_view kMessageHandler = "qm";

std::string_view bridge_script();

// Run by the shell with the arguments `name` and `payload` (JSON text) to deliver an event.
std::string_view event_delivery_script();

} // namespace qm::shell
