#pragma once
// Which links the page may open in the system browser.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qm::commands {

enum class LinkRefusal {
    Invalid,    // not a link, or one a browser would have to repair first
    NotAllowed, // not https, or a host off the list
};

// The link's normalised text when it is an https link to one of the allowed hosts. Text that
// browsers would repair (backslashes, blanks, "https:host") is refused rather than guessed at.
Result<std::string, LinkRefusal> check_external_link(std::string_view url);

} // namespace qm::commands
