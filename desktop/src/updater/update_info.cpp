#include "updater/update_info.hpp"

namespace qm::updater {

UpdateInfo update_info(const PendingUpdate& update) {
    return {update.version, update.current_version, update.notes, update.date};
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
