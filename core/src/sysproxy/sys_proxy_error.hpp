#pragma once
// The one error type of the system proxy: what went wrong, and the text the user sees.
#include <string>

namespace qm {

struct SysProxyError {
    enum class Kind {
        Io,          // reading or writing the recovery file or the proxy settings failed
        Apply,       // the settings refused the change
        Unsupported, // this desktop offers no proxy setting we can drive
        NeedsHelper, // a privileged helper would be needed
        Helper,      // the helper reported an error
    };

    Kind kind = Kind::Io;
    // The system's own message for Io, Apply and Helper; for Unsupported the reason (logs only).
    std::string detail;

    static SysProxyError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static SysProxyError unsupported(std::string reason = {}) {
        return {Kind::Unsupported, std::move(reason)};
    }

    // The Vietnamese text shown to the user.
    std::string display() const;
};

// "<what>: <strerror(err)>", the usual shape of an operating-system error text.
SysProxyError io_error(const std::string& what, int err);

} // namespace qm
