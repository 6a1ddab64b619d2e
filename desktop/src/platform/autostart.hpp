#pragma once
// Starting the program with the user's session, minimized.
#include <filesystem>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace qm::platform {

class Autostart {
public:
    virtual ~Autostart() = default;
    // The errors are texts for the user's message.
    virtual Result<void, std::string> enable() = 0;
    virtual Result<void, std::string> disable() = 0;
    virtual Result<bool, std::string> is_enabled() const = 0;
};

// An XDG autostart entry, <autostart_dir>/QuillmarkDesktop.desktop, that runs `executable` with
// `--minimized`. Registered means present and not marked Hidden=true.
class XdgAutostart final : public Autostart {
public:
    XdgAutostart(std::filesystem::path autostart_dir, std::filesystem::path executable);
    // $XDG_CONFIG_HOME/autostart and the running program.
    static std::unique_ptr<XdgAutostart> for_user();

    Result<void, std::string> enable() override;
    Result<void, std::string> disable() override;
    Result<bool, std::string> is_enabled() const override;

    const std::filesystem::path& entry_path() const { return entry_path_; }

private:
    std::filesystem::path autostart_dir_;
    std::filesystem::path entry_path_;
    std::filesystem::path executable_;
};

} // namespace qm::platform
