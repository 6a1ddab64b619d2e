#pragma once
// The user's Downloads and Desktop folders.
#include <filesystem>
#include <memory>
#include <optional>

namespace qm::platform {

class KnownFolders {
public:
    virtual ~KnownFolders() = default;
    // None when the folder is not determined.
    virtual std::optional<std::filesystem::path> downloads() const = 0;
    virtual std::optional<std::filesystem::path> desktop() const = 0;
};

// XDG_DOWNLOAD_DIR and XDG_DESKTOP_DIR of the user's user-dirs.dirs (read afresh on every
// question). A folder that is unset or is the home folder itself is not determined.
std::unique_ptr<KnownFolders> make_xdg_known_folders();

} // namespace qm::platform
