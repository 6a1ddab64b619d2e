#pragma once
// Removing the notification-area icons of processes that ended without removing them.

namespace qm::platform {

// Nothing to do on Linux: an indicator item belongs to its owner's bus connection and vanishes
// with the process, however that ends. Kept so that the guardian's steps read the same on every
// platform.
void purge_dead_tray_icons() noexcept;

} // namespace qm::platform
