// plan_ports: which port each key would get, for the port plan dialog.
#include "commands/bodies.hpp"
#include "state/app_state.hpp"
#include "state/port_plan.hpp"

namespace qm::commands {

// Shapes a PortPlan as {start, end, assignments, skipped}; an assignment without a `from` value
// gets null there.
OrderedJson port_plan_json(const PortPlan& plan) {
    OrderedJson assignments = OrderedJson::array();
    for (const auto& a : plan.assignments) {
        OrderedJson row = OrderedJson::object();
        row["keyId"] = a.key_id;
        row["port"] = a.port;
        row["from"] = a.from ? OrderedJson(*a.from) : OrderedJson(nullptr);
        row["running"] = a.running;
        assignments.push_back(std::move(row));
    }
    OrderedJson skipped = OrderedJson::array();
    for (const auto& s : plan.skipped) {
        OrderedJson row = OrderedJson::object();
        row["keyId"] = s.key_id;
        row["reason"] = s.reason;
        skipped.push_back(std::move(row));
    }
    OrderedJson json = OrderedJson::object();
    json["start"] = plan.start;
    json["end"] = plan.end;
    json["assignments"] = std::move(assignments);
    json["skipped"] = std::move(skipped);
    return json;
}

Outcome plan_ports(Call& call) {
    auto ids = call.args.integers("keyIds");
    if (!ids) return bridge_error(ids.error());
    // A startPort that to_u16 fails to convert answers as a bridge error. An absent one reaches
    // plan_ports as an empty optional.
    auto start = call.args.optional<std::uint16_t>("startPort", to_u16);
    if (!start) return bridge_error(start.error());
    auto plan = call.state->plan_ports(*ids, *start);
    // The state's own AppError is passed on unchanged inside a CommandError.
    if (!plan) return std::unexpected(CommandError(plan.error()));
    return port_plan_json(*plan);
}

} // namespace qm::commands
