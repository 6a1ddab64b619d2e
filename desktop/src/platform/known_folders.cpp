#include "platform/known_folders.hpp"

#include <glib.h>

namespace qm::platform {
namespace {

std::optional<std::filesystem::path> special_dir(GUserDirectory which) {
    // GLib caches the file on first use; the user may have changed it since.
    g_reload_user_special_dirs_cache();
    const char* dir = g_get_user_special_dir(which);
    if (!dir || !*dir) return std::nullopt;
    const std::filesystem::path path(dir);
    std::error_code error;
    const char* home = g_get_home_dir();
    if (home && std::filesystem::equivalent(path, home, error)) return std::nullopt;
    if (path.lexically_normal() == std::filesystem::path(home ? home : "").lexically_normal())
        return std::nullopt;
    return path;
}

class XdgKnownFolders final : public KnownFolders {
public:
    std::optional<std::filesystem::path> downloads() const override {
        return special_dir(G_USER_DIRECTORY_DOWNLOAD);
    }
    std::optional<std::filesystem::path> desktop() const override {
        return special_dir(G_USER_DIRECTORY_DESKTOP);
    }
};

} // namespace

std::unique_ptr<KnownFolders> make_xdg_known_folders() {
    return std::make_unique<XdgKnownFolders>();
}

} // namespace qm::platform
