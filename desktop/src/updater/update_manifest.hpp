#pragma once
// The release manifest: `version`, `notes`, `pub_date` and `platforms`, whose entry for our
// target holds the artifact's `url` and `signature`. Notes and date are kept as written.
#include <optional>
#include <string_view>

#include "updater/minisign.hpp"
#include "state/app_state.hpp"
#include "updater/update_failure.hpp"
#include "util/result.hpp"

namespace qm::updater {

struct ManifestContext {
    std::string_view current_version;
    std::string_view target; // the platform key, "linux-x86_64"
    const MinisignKey& key;
};

// The release to offer; none when the version is not offered or the manifest has no entry for
// the target. A bad manifest is Other; a signature not of our key or not for the manifest's
// version is Signature.
Result<std::optional<PendingUpdate>, UpdateFailure> read_manifest(std::string_view text,
                                                                  const ManifestContext& context);

// White space (Unicode's) taken off both ends.
std::string_view trim_white_space(std::string_view text);

} // namespace qm::updater
