/*
 * Derives `UpdateInfo` from the pending update on each call and serialises it with all four keys,
 * using null for missing notes or date.
 */
#include "updater/update_info.hpp"

#include "updater/update_manifest.hpp"

namespace qm::updater {

UpdateInfo update_info(const PendingUpdate& update) {
    UpdateInfo info{update.version, update.current_version, std::nullopt, update.date};
    if (update.notes) {
        // Notes that are only white space, such as " \n", end up absent rather than empty.
        auto trimmed = trim_white_space(*update.notes);
        if (!trimmed.empty()) info.notes = std::string(trimmed);
    }
    return info;
}

OrderedJson to_json(const UpdateInfo& info) {
    OrderedJson out = OrderedJson::object();
    out["version"] = info.version;
    out["currentVersion"] = info.current_version;
    out["notes"] = info.notes ? OrderedJson(*info.notes) : OrderedJson(nullptr);
    out["date"] = info.date ? OrderedJson(*info.date) : OrderedJson(nullptr);
    return out;
}

} // namespace qm::updater
