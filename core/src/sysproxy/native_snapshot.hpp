#pragma once
// The exact native form of a desktop's proxy settings, saved beside the four values when the
// desktop keeps more than they can say (GNOME: the mode, per-protocol hosts, defaults).
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

struct NativeSnapshot {
    std::string kind; // which store wrote it; another store ignores it
    // Setting name and its stored text; none when the user had no value of their own (the
    // default applied), so that restoring resets rather than pinning today's default.
    std::vector<std::pair<std::string, std::optional<std::string>>> keys;

    friend bool operator==(const NativeSnapshot&, const NativeSnapshot&) = default;
};

} // namespace qm
