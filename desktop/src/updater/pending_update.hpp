#pragma once
// A release found by the update check: what the pending slot keeps and what the UI is told.
#include <optional>
#include <string>

#include "util/json.hpp"

namespace qm::updater {

struct PendingUpdate {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes; // trimmed, none when empty
    std::optional<std::string> date;  // the manifest's `pub_date` as written
    Json raw;                   // the manifest's entry for our platform
    std::string download_url;
    std::string signature; // base64 of the minisign signature text
};

// `UpdateInfo`: version, currentVersion, notes, date; all four always present.
OrderedJson update_info_json(const PendingUpdate& update);

} // namespace qm::updater
