/*
 * An empty body: on this platform the call has no effect.
 */
#include "platform/tray_sweep.hpp"

namespace qm::platform {

void purge_dead_tray_icons() noexcept {}

} // namespace qm::platform
