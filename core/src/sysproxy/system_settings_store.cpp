/*
 * Chooses the settings store once per process: GNOME's when it opens, otherwise an Unsupported
 * store holding the reason.
 */
#include "sysproxy/system_settings_store.hpp"

#include "sysproxy/gsettings_store.hpp"

namespace qm {

std::shared_ptr<InternetSettingsStore> system_settings_store() {
    // Initialised once, thread-safely, on the first call; later calls share the same store.
    static const std::shared_ptr<InternetSettingsStore> store =
        []() -> std::shared_ptr<InternetSettingsStore> {
        auto gnome = GSettingsStore::open_default();
        if (gnome) return *gnome;
        return std::make_shared<UnsupportedSettingsStore>(gnome.error());
    }();
    return store;
}

bool system_proxy_supported() {
    return system_settings_store()->supported();
}

} // namespace qm
