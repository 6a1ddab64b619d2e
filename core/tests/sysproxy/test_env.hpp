#pragma once
// The private folders the test binary runs in (set up by main before GLib reads anything).
#include <filesystem>
#include <map>
#include <string>

namespace qm::test {

// Points HOME, the XDG folders and GSettings (keyfile back end) at a fresh private folder.
void isolate_environment();
void remove_isolated_environment();
const std::filesystem::path& isolated_root();

// Environment for a second process that must not share this process's GSettings file.
std::map<std::string, std::string> separate_settings_env(const std::filesystem::path& root);

} // namespace qm::test
