/*
 * Parses the bypass setting once, then hands that same list to every running key's forwarder while
 * the running-keys lock is held.
 */
#include "state/apply_bypass.hpp"

#include "state/app_state.hpp"

namespace qm {

void apply_bypass(AppState& state) {
    const auto list = parse_bypass(state.settings().bypass);
    auto running = state.lock_running();
    for (auto& [id, key] : *running)
        key.forwarder.set_bypass(list);
}

} // namespace qm
