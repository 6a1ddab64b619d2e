/*
 * Shows GTK's native save dialog, which asks before replacing a file, opens in the given folder
 * when one is set and offers one filter. The answer is none on cancel, the local path on accept,
 * or an error text with the chosen URI when the location has no local path.
 */
#include "platform/save_dialog.hpp"

#include <gtk/gtk.h>

namespace qm::platform {

namespace {

class GtkSaveDialog final : public SaveDialog {
public:
    std::optional<Result<std::filesystem::path, std::string>>
    choose(const SaveDialogOptions& options) override {
        // No parent window is given, and the accept and cancel labels are left to the toolkit.
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
        if (options.folder) gtk_file_chooser_set_current_folder(chooser, options.folder->c_str());
        GtkFileFilter* filter = gtk_file_filter_new(); // floating: the chooser takes it
        gtk_file_filter_set_name(filter, options.filter_name.c_str());
        gtk_file_filter_add_pattern(filter, options.filter_pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);

        std::optional<Result<std::filesystem::path, std::string>> answer;
        // Any response other than accept, including closing the dialog, leaves the answer empty,
        // which callers read as cancelled.
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            GFile* file = gtk_file_chooser_get_file(chooser);
            char* path = file ? g_file_get_path(file) : nullptr;
            if (path) {
                answer = std::filesystem::path(path);
            } else {
                // A location can have a URI but no local path; the error text then ends with that
                // URI, or with ? when there is no file at all.
                char* uri = file ? g_file_get_uri(file) : nullptr;
                answer =
                    unexpected(std::string("không phải đường dẫn trên máy: ") + (uri ? uri : "?"));
                g_free(uri);
            }
            g_free(path);
            if (file) g_object_unref(file);
        }
        g_object_unref(dialog);
        return answer;
    }
};

} // namespace

std::unique_ptr<SaveDialog> make_gtk_save_dialog() {
    return std::make_unique<GtkSaveDialog>();
}

} // namespace qm::platform
