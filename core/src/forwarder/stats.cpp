/*
 * Turns a ForwarderStats snapshot into an ordered JSON object, and writes lastError as JSON null
 * when no error is stored.
 */
#include "forwarder/stats.hpp"

namespace qm {

OrderedJson to_json(const ForwarderStats& stats) {
    OrderedJson out = OrderedJson::object();
    out["activeConnections"] = stats.active_connections;
    out["totalConnections"] = stats.total_connections;
    out["consecutiveUpstreamFailures"] = stats.consecutive_upstream_failures;
    out["lastError"] = stats.last_error ? OrderedJson(*stats.last_error) : OrderedJson(nullptr);
    return out;
}

} // namespace qm
