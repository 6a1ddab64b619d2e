/*
 * Turns a RecoveryFile into recovery.json text and back, and reads that file from disk. Writing
 * builds an ordered JSON object, so members come out in a fixed order. Parsing is strict about the
 * five required members: any wrong type rejects the whole file. The extra members nativeSnapshot,
 * earlierApplied and previousApplied are lenient: when malformed they are dropped and the rest is
 * kept. read_recovery_file reads all bytes, treats a missing file as none, and wraps every other
 * failure as an Io error.
 */
#include "sysproxy/recovery_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace qm {
namespace {

constexpr const char* kNativeMember = "nativeSnapshot";
constexpr const char* kPreviousMember = "previousApplied";
constexpr const char* kEarlierMember = "earlierApplied";

OrderedJson optional_json(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson snapshot_json(const WinInetValues& v) {
    OrderedJson j = OrderedJson::object();
    // An absent proxyEnable is written as null, not 0, so parsing gives back an absent value
    // rather than a disabled one.
    j["proxyEnable"] = v.proxy_enable ? OrderedJson(*v.proxy_enable) : OrderedJson(nullptr);
    j["proxyServer"] = optional_json(v.proxy_server);
    j["proxyOverride"] = optional_json(v.proxy_override);
    j["autoConfigUrl"] = optional_json(v.auto_config_url);
    return j;
}

OrderedJson applied_json(const ProxyConfig& c) {
    OrderedJson j = OrderedJson::object();
    j["host"] = c.host;
    j["port"] = c.port;
    j["bypass"] = c.bypass;
    return j;
}

OrderedJson native_json(const NativeSnapshot& n) {
    OrderedJson keys = OrderedJson::object();
    for (const auto& [name, value] : n.keys)
        keys[name] = optional_json(value);
    OrderedJson j = OrderedJson::object();
    j["kind"] = n.kind;
    j["keys"] = std::move(keys);
    return j;
}

template <class T> bool read_unsigned(const OrderedJson& j, T& out) {
    if (!j.is_number_unsigned()) return false;
    auto v = j.get<std::uint64_t>();
    // is_number_unsigned already rejects negative and fractional numbers; this bound rejects
    // values too large for T, e.g. a port of 70000 exceeds 65535 and fails.
    if (v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
}

// A missing member or null is absent; any other type makes the file unreadable.
bool read_optional_text(const OrderedJson& obj, const char* name, std::optional<std::string>& out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

Result<WinInetValues, std::string> parse_snapshot(const OrderedJson& j) {
    if (!j.is_object()) return std::unexpected("snapshot is not an object");
    WinInetValues v;
    // A missing or null proxyEnable stays absent; 1 is accepted, while -1 or "1" makes the
    // snapshot unreadable.
    if (auto it = j.find("proxyEnable"); it != j.end() && !it->is_null()) {
        std::uint32_t n = 0;
        if (!read_unsigned(*it, n)) return std::unexpected("snapshot.proxyEnable is not a DWORD");
        v.proxy_enable = n;
    }
    if (!read_optional_text(j, "proxyServer", v.proxy_server) ||
        !read_optional_text(j, "proxyOverride", v.proxy_override) ||
        !read_optional_text(j, "autoConfigUrl", v.auto_config_url))
        return std::unexpected("snapshot holds a value of the wrong type");
    return v;
}

Result<ProxyConfig, std::string> parse_applied(const OrderedJson& j) {
    if (!j.is_object()) return std::unexpected("applied is not an object");
    auto host = j.find("host");
    auto port = j.find("port");
    auto bypass = j.find("bypass");
    // All three members must exist; an empty bypass list is valid.
    if (host == j.end() || port == j.end() || bypass == j.end())
        return std::unexpected("applied lacks host, port or bypass");
    ProxyConfig c;
    if (!host->is_string()) return std::unexpected("applied.host is not text");
    c.host = host->get<std::string>();
    if (!read_unsigned(*port, c.port)) return std::unexpected("applied.port is not a port");
    if (!bypass->is_array()) return std::unexpected("applied.bypass is not a list");
    for (const auto& entry : *bypass) {
        if (!entry.is_string()) return std::unexpected("applied.bypass holds a non-text entry");
        c.bypass.push_back(entry.get<std::string>());
    }
    return c;
}

// The native snapshot is an addition of ours: when it is malformed the file is still read
// (the four values are enough to restore), only without it.
std::optional<NativeSnapshot> parse_native(const OrderedJson& obj) {
    auto it = obj.find(kNativeMember);
    if (it == obj.end() || !it->is_object()) return std::nullopt;
    auto kind = it->find("kind");
    auto keys = it->find("keys");
    if (kind == it->end() || !kind->is_string() || keys == it->end() || !keys->is_object())
        return std::nullopt;
    NativeSnapshot n{kind->get<std::string>(), {}};
    // items() of the ordered JSON yields keys in file order, so restoring follows the saved order;
    // one value that is neither null nor text drops the whole snapshot.
    for (const auto& [name, value] : keys->items()) {
        if (value.is_null())
            n.keys.emplace_back(name, std::nullopt);
        else if (value.is_string())
            n.keys.emplace_back(name, value.get<std::string>());
        else
            return std::nullopt;
    }
    return n;
}

} // namespace

std::string recovery_file_text(const RecoveryFile& file) {
    OrderedJson j = OrderedJson::object();
    j["version"] = file.version;
    j["snapshot"] = snapshot_json(file.snapshot);
    j["applied"] = applied_json(file.applied);
    j["ownerPid"] = file.owner_pid;
    j["createdAt"] = file.created_at;
    if (file.native) j[kNativeMember] = native_json(*file.native);
    if (!file.earlier_applied.empty()) {
        // The last entry is the latest setting, which readers that only know previousApplied
        // expect to find here; with an empty list neither member is written.
        j[kPreviousMember] = applied_json(file.earlier_applied.back());
        OrderedJson earlier = OrderedJson::array();
        for (const ProxyConfig& config : file.earlier_applied)
            earlier.push_back(applied_json(config));
        j[kEarlierMember] = std::move(earlier);
    }
    // The replace handler writes invalid UTF-8 in any text as U+FFFD instead of throwing.
    return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<RecoveryFile, std::string> parse_recovery_file(std::string_view bytes) {
    if (!utf8_valid(bytes)) return std::unexpected("not valid UTF-8");
    // Ordered, so that a native snapshot is restored in the order it was saved.
    OrderedJson j = OrderedJson::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::unexpected("not valid JSON");
    if (!j.is_object()) return std::unexpected("not a JSON object");

    // Presence is checked for all five before any type check, so a missing member is named as
    // missing rather than reported as a bad type.
    for (const char* name : {"version", "snapshot", "applied", "ownerPid", "createdAt"})
        if (!j.contains(name)) return std::unexpected(std::string("missing member ") + name);

    RecoveryFile file;
    if (!read_unsigned(j["version"], file.version)) return std::unexpected("bad version");
    auto snapshot = parse_snapshot(j["snapshot"]);
    if (!snapshot) return std::unexpected(snapshot.error());
    file.snapshot = *snapshot;
    auto applied = parse_applied(j["applied"]);
    if (!applied) return std::unexpected(applied.error());
    file.applied = *applied;
    if (!read_unsigned(j["ownerPid"], file.owner_pid)) return std::unexpected("bad ownerPid");
    if (!j["createdAt"].is_string()) return std::unexpected("bad createdAt");
    file.created_at = j["createdAt"].get<std::string>();
    // A malformed native snapshot only leaves native empty; it never fails the parse.
    file.native = parse_native(j);
    // Additions of ours too: a malformed one is ignored, leaving what the rest tells.
    if (auto earlier = j.find(kEarlierMember); earlier != j.end() && earlier->is_array()) {
        for (const auto& entry : *earlier) {
            auto parsed = parse_applied(entry);
            if (!parsed) {
                // One bad entry empties the whole list, so the list is either complete or absent
                // and never a partial history.
                file.earlier_applied.clear();
                break;
            }
            file.earlier_applied.push_back(std::move(*parsed));
        }
    }
    // A file holding only previousApplied still yields that setting, and one holding both does not
    // count it twice: earlier [A, B] with previous B stays [A, B]. If earlierApplied was dropped,
    // previous B alone gives [B].
    if (auto previous = j.find(kPreviousMember); previous != j.end())
        if (auto parsed = parse_applied(*previous);
            parsed && std::ranges::find(file.earlier_applied, *parsed) == file.earlier_applied.end())
            file.earlier_applied.push_back(std::move(*parsed));
    return file;
}

Result<std::optional<RecoveryFile>, SysProxyError>
read_recovery_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file means nothing to restore, which is not an error.
        if (errno == ENOENT) return std::optional<RecoveryFile>{};
        return std::unexpected(io_error(path.string(), errno));
    }
    std::string bytes;
    char buf[8192];
    // The whole file is read in 8192-byte chunks before parsing; a read cut short by a signal is
    // retried.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(io_error(path.string(), err));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto file = parse_recovery_file(bytes);
    // A parse failure becomes an Io error whose text starts with the path, e.g. "path: invalid
    // data: bad ownerPid".
    if (!file)
        return std::unexpected(
            SysProxyError::io(path.string() + ": invalid data: " + file.error()));
    return std::optional<RecoveryFile>(std::move(*file));
}

} // namespace qm
