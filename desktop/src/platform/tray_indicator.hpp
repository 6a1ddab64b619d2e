#pragma once
// The tray: an AppIndicator item (StatusNotifierItem) with the program's menu. Its title is the
// tooltip text on one line; hosts without titles show the menu alone.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "state/tray_view.hpp"

namespace qm::platform {

struct TrayMenuActions {
    std::function<void()> open, toggle, change, fix, quit;
};

class TrayIndicator final : public TrayView, public std::enable_shared_from_this<TrayIndicator> {
public:
    // Main thread. `post` runs a function on the main thread (the shell's dispatch); the
    // setters below use it, so they may be called from any thread. The icon is written as a PNG
    // into `icon_folder` (made 0700), where the host reads it.
    static std::shared_ptr<TrayIndicator> create(TrayMenuActions actions,
                                                 std::function<void(std::function<void()>)> post,
                                                 const std::filesystem::path& icon_folder,
                                                 std::span<const unsigned char> icon_png);
    ~TrayIndicator() override;
    TrayIndicator(const TrayIndicator&) = delete;
    TrayIndicator& operator=(const TrayIndicator&) = delete;

    Result<void, Failure> set_connect_label(const std::string& label) override;
    Result<void, Failure> set_connect_enabled(bool enabled) override;
    Result<void, Failure> set_change_enabled(bool enabled) override;
    Result<void, Failure> set_tooltip(const std::string& text) override;

    // Whether a tray host shows the item now (it may come and go). Any thread.
    bool host_present() const { return host_present_->load(); }

    struct Parts;

private:
    TrayIndicator() = default;
    void on_main_thread(std::function<void(Parts&)> change);

    std::unique_ptr<Parts> parts_;
    std::function<void(std::function<void()>)> post_;
    std::shared_ptr<std::atomic<bool>> host_present_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace qm::platform
