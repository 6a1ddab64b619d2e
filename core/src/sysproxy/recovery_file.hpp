#pragma once
// recovery.json: the user's own proxy values, saved before the client changes them, so that any
// later process (guardian, recover mode, next start) can put them back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysproxy/native_snapshot.hpp"
#include "sysproxy/proxy_config.hpp"
#include "sysproxy/sys_proxy_error.hpp"
#include "sysproxy/wininet_values.hpp"
#include "util/result.hpp"

namespace qm {

struct RecoveryFile {
    std::uint32_t version = 1; // always 1 when written; read back but not compared
    WinInetValues snapshot;    // the values to put back
    ProxyConfig applied;       // exactly as passed to apply
    std::uint32_t owner_pid = 0;
    std::string created_at; // RFC 3339, UTC, "+00:00"
    // Written as the extra member "nativeSnapshot" when the store keeps one; readers that do
    // not know it ignore it.
    std::optional<NativeSnapshot> native;
    // Every other setting the same switch applied before `applied` (other keys' ports), oldest
    // first, none twice: a crash, or failed moves whose rollback failed too, can leave the
    // setting at any of them. Written as the extra member "earlierApplied", and the latest also
    // as "previousApplied", which earlier versions read.
    std::vector<ProxyConfig> earlier_applied;

    friend bool operator==(const RecoveryFile&, const RecoveryFile&) = default;
};

// Pretty JSON, two-space indentation, members in their fixed order.
std::string recovery_file_text(const RecoveryFile& file);

// Strict: the five members must be present with their types (any order, unknown members
// ignored); invalid UTF-8 or anything but white space after the object is refused.
Result<RecoveryFile, std::string> parse_recovery_file(std::string_view bytes);

// None when the file does not exist; Io for any other read failure or unreadable content.
Result<std::optional<RecoveryFile>, SysProxyError>
read_recovery_file(const std::filesystem::path& path);

} // namespace qm
