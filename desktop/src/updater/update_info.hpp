#pragma once
// What the page is told of an available release (`UpdateInfo`): derived from the pending update
// whenever asked, never stored.
#include <optional>
#include <string>

#include "state/app_state.hpp"
#include "util/json.hpp"

namespace qm::updater {

// `notes` is the pending update's notes without surrounding white space, none when empty.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
};

UpdateInfo update_info(const PendingUpdate& update);

// {"version", "currentVersion", "notes", "date"}, all four always.
OrderedJson to_json(const UpdateInfo& info);

} // namespace qm::updater
