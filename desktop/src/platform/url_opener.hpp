#pragma once
// Opening links with the user's default handler (the browser for https), never through a shell.
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qm::platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Main thread: runtime code posts it there (Shell::dispatch) and awaits the answer.
    virtual Result<void, std::string> open(std::string_view url) = 0;
};

std::unique_ptr<UrlOpener> make_system_url_opener();

} // namespace qm::platform
