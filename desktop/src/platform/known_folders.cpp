/*
 * Finds the user's download and desktop folders by reading user-dirs.dirs from the XDG config
 * folder on each call. An entry counts only in its exact quoted NAME="..." form, with a leading
 * $HOME replaced from the environment. A folder equal to home, or one that isn't absolute, is
 * treated as not determined.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>
#include <sstream>

#include "util/file.hpp"
#include "util/folders.hpp"

namespace qm::platform {
namespace {

std::filesystem::path home_folder() {
    const char* home = std::getenv("HOME");
    // Only an absolute HOME counts; an unset, empty or relative one gives an empty path.
    return home && *home == '/' ? std::filesystem::path(home) : std::filesystem::path();
}

// One entry of user-dirs.dirs: NAME="$HOME/sub" or NAME="/absolute". GLib would put a
// default in place of a missing entry; here missing means not determined.
std::optional<std::filesystem::path> user_dir(std::string_view name) {
    auto text = read_file(xdg_config_home() / "user-dirs.dirs");
    if (!text) return std::nullopt;
    const auto home = home_folder();
    std::istringstream lines(*text);
    std::optional<std::filesystem::path> found;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(name) || line.size() <= name.size() + 2 || line[name.size()] != '=' ||
            line[name.size() + 1] != '"' || !line.ends_with('"'))
            continue;
        // The value is the text between the quotes: for XDG_DOWNLOAD_DIR="$HOME/Downloads", 34
        // characters long, it starts at 18 and runs 34 - 16 - 3 = 15 characters.
        std::string value = line.substr(name.size() + 2, line.size() - name.size() - 3);
        if (value.starts_with("$HOME")) {
            if (home.empty()) continue;
            // substr(5) drops the five characters of $HOME and keeps the slash, so with
            // HOME=/home/u, "$HOME/Downloads" becomes /home/u/Downloads.
            value = home.string() + value.substr(5);
        }
        if (!value.starts_with('/')) continue;
        found = std::filesystem::path(value); // the last entry wins, as in a shell
    }
    if (!found) return std::nullopt;
    // Appending "" gives both paths a trailing separator, so /home/u and /home/u/ compare equal
    // and a folder set to home counts as not determined.
    if (!home.empty() && found->lexically_normal() / "" == home.lexically_normal() / "")
        return std::nullopt;
    return found;
}

class XdgKnownFolders final : public KnownFolders {
public:
    std::optional<std::filesystem::path> downloads() const override {
        return user_dir("XDG_DOWNLOAD_DIR");
    }
    std::optional<std::filesystem::path> desktop() const override {
        return user_dir("XDG_DESKTOP_DIR");
    }
};

} // namespace

std::unique_ptr<KnownFolders> make_xdg_known_folders() {
    return std::make_unique<XdgKnownFolders>();
}

} // namespace qm::platform
