/*
 * Decides whether a parsed release is offered to the running version.
 */
#include "updater/update_version.hpp"

namespace qm::updater {

bool compare_update_version(const SemVer& running, const SemVer& release) {
    if (!release.pre.empty() && running.pre.empty()) return false;
    if (auto order = semver_precedence(release, running); order != 0) return order > 0;
    // Reached only on equal precedence, where the build metadata breaks the tie.
    return compare_identifiers(release.build, running.build) > 0;
}

} // namespace qm::updater
