#pragma once
// The shell on Linux: a GTK window holding a WebKitGTK view that shows the embedded page from our
// own URI scheme, with the bridge as a script-message handler. gtk_init must have run; every
// method runs on the main thread unless Shell says otherwise.
#include <filesystem>
#include <memory>
#include <span>

#include "assets/embedded_assets.hpp"
#include "shell/shell.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace qm::shell {

struct GtkShellOptions {
    const config::AppConfig& config;
    const assets::EmbeddedAssetSet& assets;
    // Web storage (localStorage and the web view's caches) lives under this folder.
    std::filesystem::path data_dir;
    bool developer_tools = false;
    // The web content process runs in its own namespaces.
    bool sandbox = true;
    // Shows the development server's page (config.dev_origin) instead of the embedded one and
    // lets it use the bridge. For development builds only.
    bool development_page = false;
    // PNG bytes of the window icon; empty for none.
    std::span<const unsigned char> icon_png;
};

class GtkShell final : public Shell {
public:
    static Result<std::unique_ptr<GtkShell>, Failure> create(const GtkShellOptions& options);
    ~GtkShell() override;

    // Runs the main loop until quit() or the window closes.
    void run();

    GtkWindow* window() const;
    WebKitWebView* web_view() const;

    struct Parts;

private:
    friend struct GtkShellAccess;
    GtkShell(const GtkShellOptions& options);

    Reply::Post poster() const override;
    void emit_impl(const std::string& event, const std::string& payload_json) override;
    void show_impl() override;
    void hide_impl() override;
    void minimize_impl() override;
    void present_impl() override;
    void keep_below_impl(bool below) override;
    bool visible_impl() const override;
    Result<void, Failure> set_theme_impl(Theme theme) override;
    std::optional<Theme> effective_theme_impl() const override;
    Result<void, Failure> set_background_impl(config::Rgba colour) override;
    std::optional<WorkArea> work_area_impl() const override;
    std::optional<WindowSizes> window_sizes_impl() const override;
    void set_min_size_impl(LogicalSize size) override;
    void set_size_impl(LogicalSize size) override;
    void move_to_impl(std::int32_t x, std::int32_t y) override;
    void quit_impl() override;

    std::unique_ptr<Parts> parts_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace qm::shell
