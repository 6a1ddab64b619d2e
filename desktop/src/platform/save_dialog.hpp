#pragma once
// The desktop's file-save dialog, for the commands that save a file where the user chooses.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace qm::platform {

struct SaveDialogOptions {
    std::string title;
    std::string suggested_name;
    std::string filter_name;                     // one filter: this name...
    std::string filter_pattern;                  // ...for this pattern ("*.txt")
    std::optional<std::filesystem::path> folder; // where it opens; none: the dialog's choice
};

class SaveDialog {
public:
    virtual ~SaveDialog() = default;
    // Main thread. None: cancelled. A chosen location without a local path is an error (its text).
    // The dialog itself asks before an existing file is replaced.
    virtual std::optional<Result<std::filesystem::path, std::string>>
    choose(const SaveDialogOptions& options) = 0;
};

// GtkFileChooserNative: the portal's dialog where one runs, GTK's own otherwise.
std::unique_ptr<SaveDialog> make_gtk_save_dialog();

} // namespace qm::platform
