#pragma once
// Which releases the client is offered.
#include <string_view>

#include "util/semver.hpp"

namespace qm::updater {

// Whether `release` is offered to a client running `running`: never a pre-release to a stable
// build; otherwise exactly when it is newer. With equal precedence the build metadata decides
// (compared as pre-release identifiers are, none ranking lowest), so a release equal to the
// running version in every part is not offered.
bool compare_update_version(const SemVer& running, const SemVer& release);

} // namespace qm::updater
