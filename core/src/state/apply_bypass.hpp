#pragma once
// Handing the bypass setting to the running keys.
namespace qm {

class AppState;

// Parses the current bypass setting and gives every running forwarder a copy; each uses it
// from its next connection on. The settings lock is not held while the forwarders change.
void apply_bypass(AppState& state);

} // namespace qm
