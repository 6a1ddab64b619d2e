/*
 * Opens a URL with GIO's default handler for its scheme and turns a failure into its error text.
 */
#include "platform/url_opener.hpp"

#include <gio/gio.h>

namespace qm::platform {
namespace {

class SystemUrlOpener final : public UrlOpener {
public:
    Result<void, std::string> open(std::string_view url) override {
        const std::string text(url);
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return {};
        // The GError is freed after its message is copied; with no GError a fixed text is
        // returned.
        std::string message = error ? error->message : "không mở được liên kết";
        if (error) g_error_free(error);
        return std::unexpected(std::move(message));
    }
};

} // namespace

std::unique_ptr<UrlOpener> make_system_url_opener() {
    return std::make_unique<SystemUrlOpener>();
}

} // namespace qm::platform
