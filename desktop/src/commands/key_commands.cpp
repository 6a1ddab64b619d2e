// The synchronous key commands: the home key, one key's status, every running key's status,
// the auto-rotation interval and a new check of the exit IP.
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

Outcome set_auto_rotate(Call& call) {
    auto id = call.args.integer("keyId");
    if (!id) return bridge_error(id.error());
    auto seconds = call.args.optional<std::uint64_t>("seconds", to_u64);
    if (!seconds) return bridge_error(seconds.error());
    return to_json(call.state->set_auto_rotate(*id, *seconds));
}

Outcome recheck_ip(Call& call) {
    auto id = call.args.integer("keyId");
    if (!id) return bridge_error(id.error());
    call.state->start_ip_check(*id);
    return OrderedJson(nullptr);
}

} // namespace qm::commands
