#pragma once
// The user's persistent choices and `settings.json`, their file in the data folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qm {

// The service's web API unless the settings file or QUILLMARK_API_BASE names another; its host
// is the service's own domain, which the default bypass list holds.
inline constexpr const char* kDefaultApiBase = QM_DEFAULT_API_BASE;

// Keys get local ports from `first` to `last`, both included.
struct KeyPortRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
};

// `start` to `start` + 999, capped at 65535.
KeyPortRange key_port_range(std::uint16_t start);

// The text a key id has in the `ports` and `autoRotate` maps: plain decimal.
std::string key_id_text(std::int64_t id);

struct Settings {
    std::string theme = "dark";
    std::uint16_t port_start = 21001;
    std::vector<std::string> bypass;
    bool autostart = false;
    bool start_minimized = false;
    bool close_to_tray = true;
    bool notify_expiry = true;
    bool auto_change_on_dead = false;
    bool disable_proxy_on_error = true;
    bool system_proxy_on_connect = false;
    bool reconnect_on_start = false;
    std::string api_base;
    std::optional<std::int64_t> last_key_id;
    std::map<std::string, std::uint16_t> ports;       // key-id text -> local port
    std::map<std::string, std::uint64_t> auto_rotate; // key-id text -> seconds
    std::optional<std::int64_t> system_proxy_key;
    bool local_api_enabled = false;
    std::uint16_t local_api_port = 21000;
    bool local_api_allow_purchase = false;

    static Settings defaults();

    // `settings.json` of `data_dir`; the defaults when it is missing, unreadable or malformed.
    // A malformed file is first kept as `settings.json.bad`, so the next save loses no trace.
    static Settings load(const std::filesystem::path& data_dir);
    // The record read from file contents; none when they are malformed.
    static std::optional<Settings> parse(std::string_view bytes);

    // Writes `settings.json` atomically, creating the folder. Callers hold the settings lock
    // and log a failure as "saving settings failed: {}".
    Result<void, Failure> save(const std::filesystem::path& data_dir) const;
    // The file's contents: pretty JSON, the members in their fixed order, no final newline.
    std::string to_file_text() const;

    KeyPortRange key_port_range() const { return qm::key_port_range(port_start); }
    std::optional<std::uint16_t> port_for(std::int64_t key_id) const;
    std::optional<std::uint64_t> auto_rotate_for(std::int64_t key_id) const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The bypass setting as the forwarders' direct list: entries split at ';', ',', CR, LF, blank
// and tab, pieces trimmed of Unicode white space, ASCII lower-cased, empty ones and repeats
// dropped.
std::vector<std::string> parse_bypass(const std::vector<std::string>& bypass);

} // namespace qm
