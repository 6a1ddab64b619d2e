// The floor the client's start-up is measured against: the client's own window, built by the same
// shell with the same options (so the same sandbox, web-view settings, scheme, policy and bridge),
// and one tray item, but none of the client's start-up: no single-instance guard, log, settings,
// keychain, service client or commands. `startup_floor ui` shows the embedded UI, the very build
// the client shows; `startup_floor minimal` shows a page that draws only the logo, so that the
// difference between the two is the UI page's own share.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.hpp"
#include "app/window_ops.hpp"
#include "asset_pack.hpp"
#include "shell/gtk_shell.hpp"
#include "util/folders.hpp"

namespace {

namespace fs = std::filesystem;

// The UI's own logo, inline as the UI has it, at the loading view's size on the page background.
std::string minimal_page() {
    std::ifstream in(QM_LOGO_PNG, std::ios::binary);
    const std::string png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    g_autofree char* base64 =
        g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
    return "<!doctype html><html lang=\"vi\" class=\"dark\"><head><meta charset=\"UTF-8\">"
           "<title>Quillmark</title><style>html{background:#0d0e11}body{margin:0;height:100vh;"
           "display:flex;align-items:center;justify-content:center}</style></head><body>"
           "<img src=\"data:image/png;base64," +
           std::string(base64) + "\" width=\"44\" height=\"44\" alt=\"Quillmark\"></body></html>";
}

// The minimal page packed as the build packs the UI, so it is served with the same policy.
struct MinimalAssets {
    qm::assets::PackedSet packed;
    std::vector<qm::assets::EmbeddedFile> files;
    std::vector<std::string_view> script_hashes;
    qm::assets::EmbeddedAssetSet set;
};

bool pack_minimal_page(const fs::path& folder, MinimalAssets& out) {
    fs::create_directories(folder);
    std::ofstream(folder / "index.html") << minimal_page();
    auto packed = qm::assets::pack_folder(folder);
    if (!packed) {
        std::fprintf(stderr, "minimal page: %s\n", packed.error().message.c_str());
        return false;
    }
    out.packed = std::move(*packed);
    for (const auto& file : out.packed.files)
        out.files.push_back({file.path, file.content_type,
                             {reinterpret_cast<const unsigned char*>(file.compressed.data()),
                              file.compressed.size()},
                             file.body.size(), file.policy});
    for (const auto& hash : out.packed.script_hashes)
        out.script_hashes.push_back(hash);
    out.set = {out.files, out.script_hashes, {}};
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const bool minimal = argc > 1 && std::strcmp(argv[1], "minimal") == 0;
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("cannot open the display\n", stderr);
        return 1;
    }
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    AppIndicator* indicator = app_indicator_new("com.quillmark.floor", "application-x-executable",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator, GTK_MENU(menu));

    const auto context = qm::app::create_app_context();
    const auto data = qm::app_folders().data;
    MinimalAssets minimal_assets;
    if (minimal && !pack_minimal_page(data / "minimal-page", minimal_assets)) return 1;
    auto built = qm::shell::GtkShell::create({
        .config = context.config,
        .assets = minimal ? minimal_assets.set : context.assets,
        .data_dir = data,
        .developer_tools = false,
        .sandbox = true,
        .icon_png = context.window_icon,
    });
    if (!built) {
        std::fprintf(stderr, "window: %s\n", built.error().message.c_str());
        return 1;
    }
    auto& window = **built;
    // The client's own last steps before it shows the window: the same size, place and colours.
    qm::app::apply_window_theme(window, "dark");
    qm::app::fit_window_to_work_area(window);
    window.show();
    window.run();
    built->reset();
    g_object_unref(indicator);
    return 0;
}
