#pragma once
// The proxy setting of this machine: GNOME's proxy settings when they can really be written,
// otherwise a store that answers Unsupported. Never a store whose writes would vanish.
#include <memory>

#include "sysproxy/internet_settings_store.hpp"

namespace qm {

// Chosen once per process (GLib picks its settings back end once, from the environment).
std::shared_ptr<InternetSettingsStore> system_settings_store();

// Whether the machine's proxy setting can be driven (what the UI reports).
bool system_proxy_supported();

} // namespace qm
