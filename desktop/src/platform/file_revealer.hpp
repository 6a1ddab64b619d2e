#pragma once
// Showing a file in the user's file manager.
#include <filesystem>
#include <memory>

namespace qm::platform {

class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    // Main thread; returns at once. Failures are only logged: nothing depends on the window.
    virtual void reveal(const std::filesystem::path& file) = 0;
};

// The file manager's D-Bus interface (org.freedesktop.FileManager1.ShowItems), which selects the
// file; without one, the folder opens with its default handler.
std::unique_ptr<FileRevealer> make_system_file_revealer();

} // namespace qm::platform
