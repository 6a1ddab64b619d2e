#pragma once
// The desktop's clipboard, for the commands that copy text.
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qm::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Main thread. The error is a text for the user's message.
    virtual Result<void, std::string> write_text(std::string_view text) = 0;
};

// The GTK clipboard of the default display (CLIPBOARD selection).
std::unique_ptr<Clipboard> make_gtk_clipboard();

} // namespace qm::platform
