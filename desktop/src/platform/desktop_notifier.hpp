#pragma once
// Desktop notifications through the session's notification server (libnotify).
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "state/notifier.hpp"

namespace qm::platform {

// The body as the server should get it: servers that read markup get it escaped, so text from
// outside (a service's message) shows as written; the others get it as it is.
std::string notification_body(std::string_view text, bool server_reads_markup);

// Shows each notification on `blocking` (a hung server holds its D-Bus call there, not the
// caller); a failure is logged at debug level. The summary is plain text and never escaped.
std::shared_ptr<Notifier> make_desktop_notifier(boost::asio::any_io_executor blocking);

} // namespace qm::platform
