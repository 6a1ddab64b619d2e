#include "platform/clipboard.hpp"

#include <gtk/gtk.h>

namespace qm::platform {
namespace {

class SystemClipboard final : public Clipboard {
public:
    Result<void, std::string> write_text(std::string_view text) override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return std::unexpected(std::string("Không có clipboard (không có màn hình)."));
        GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return std::unexpected(std::string("Không mở được clipboard."));
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        // Hands the text to a clipboard manager, where one runs, so it outlives the program.
        gtk_clipboard_store(clipboard);
        return {};
    }
};

} // namespace

std::unique_ptr<Clipboard> make_gtk_clipboard() {
    return std::make_unique<SystemClipboard>();
}

} // namespace qm::platform
