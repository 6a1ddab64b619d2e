/*
 * Builds the `UpdateInfo` JSON straight from a `PendingUpdate`, with null for a missing notes or
 * date, and keeps the notes untrimmed.
 */
#include "updater/pending_update.hpp"

namespace qm::updater {

OrderedJson update_info_json(const PendingUpdate& update) {
    OrderedJson out = OrderedJson::object();
    out["version"] = update.version;
    out["currentVersion"] = update.current_version;
    out["notes"] = update.notes ? OrderedJson(*update.notes) : OrderedJson(nullptr);
    out["date"] = update.date ? OrderedJson(*update.date) : OrderedJson(nullptr);
    return out;
}

} // namespace qm::updater
