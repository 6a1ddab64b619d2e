// The synchronous reads of keys: the home key, one key's status, every running key's status.
#include "commands/bodies.hpp"
#include "state/app_state.hpp"

namespace qm::commands {

Outcome home_key_id(Call& call) {
    auto id = call.state->home_key_id();
    return id ? OrderedJson(*id) : OrderedJson(nullptr);
}

Outcome key_status(Call& call) {
    auto id = call.args.integer("keyId");
    if (!id) return bridge_error(id.error());
    return to_json(call.state->key_status(*id));
}

Outcome all_status(Call& call) {
    OrderedJson statuses = OrderedJson::array();
    for (auto id : call.state->running_key_ids())
        statuses.push_back(to_json(call.state->key_status(id)));
    return statuses;
}

} // namespace qm::commands
