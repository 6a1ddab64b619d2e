#pragma once
// Points the machine's proxy setting at a local port and gives the user's own setting back.
#include "sysproxy/proxy_config.hpp"
#include "sysproxy/sys_proxy_error.hpp"
#include "util/result.hpp"

namespace qm {

// What a restore did with the recovery file.
enum class RestoreOutcome {
    NoFile,      // nothing was saved: nothing touched
    PutBack,     // the saved setting is back
    UserChanged, // the desktop no longer pointed where we pointed it: its setting stands
    Unreadable,  // the saved values are lost (file kept as recovery.json.bad)
};

// Whether a recovery file was there to deal with.
inline bool dealt_with(RestoreOutcome outcome) {
    return outcome != RestoreOutcome::NoFile;
}

// Shared by reference count and destroyed through the interface. Every operation blocks on the
// settings and the file system: call it off the GUI thread.
class SystemProxyControl {
public:
    virtual ~SystemProxyControl() = default;

    // Saves the current setting to the recovery file (keeping one saved earlier), then points
    // the system at `config`. On error nothing is left changed.
    virtual Result<void, SysProxyError> apply(const ProxyConfig& config) = 0;
    // Puts the saved setting back while the desktop still points where `apply` pointed it; a
    // setting the user chose since then stands. Either way the recovery file is gone after.
    virtual Result<RestoreOutcome, SysProxyError> restore() = 0;
    // restore, then switches off any system proxy still pointing at this machine.
    virtual Result<RestoreOutcome, SysProxyError> restore_and_clear() = 0;
    // Whether the recovery file exists. Takes no lock.
    virtual bool has_recovery() const = 0;
    // False when this machine offers no proxy setting we can drive (then every change fails
    // with Unsupported).
    virtual bool supported() const = 0;
};

} // namespace qm
