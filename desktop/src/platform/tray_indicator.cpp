/*
 * Builds an AppIndicator tray item with a GTK menu whose entries call the given actions, and
 * updates its label, sensitivity and title from any thread by posting each change to the main
 * thread. create writes the icon PNG into a folder the host can read, falling back to a stock
 * theme icon name. It also tracks whether a tray host is connected, through an atomic flag shared
 * with a signal handler. All toolkit objects sit in Parts, which the destructor releases.
 */
#include "platform/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "util/file.hpp"
#include "util/folders.hpp"

namespace qm::platform {

// The actions live here so each menu item can be given the address of its std::function as signal
// data; Parts sits behind a unique_ptr and never moves, so those addresses stay valid as long as
// the menu does.
struct TrayIndicator::Parts {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* toggle = nullptr;
    GtkWidget* change = nullptr;
    TrayMenuActions actions;
};

namespace {

constexpr const char* kIconName = "quillmark";

// An empty action is ignored rather than called.
void run_action(GtkMenuItem*, gpointer data) {
    const auto& action = *static_cast<std::function<void()>*>(data);
    if (action) action();
}

GtkWidget* add_item(GtkWidget* menu, const char* label, std::function<void()>* action,
                    bool enabled = true) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(item, "activate", G_CALLBACK(run_action), action);
    gtk_widget_set_sensitive(item, enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

// Stores whether a tray host is connected; the atomic lets host_present read it from any thread.
void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    static_cast<std::atomic<bool>*>(data)->store(connected);
}

void add_separator(GtkWidget* menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

} // namespace

std::shared_ptr<TrayIndicator>
TrayIndicator::create(TrayMenuActions actions, std::function<void(std::function<void()>)> post,
                      const std::filesystem::path& icon_folder,
                      std::span<const unsigned char> icon_png) {
    std::shared_ptr<TrayIndicator> tray(new TrayIndicator());
    tray->post_ = std::move(post);
    tray->parts_ = std::make_unique<Parts>();
    Parts& p = *tray->parts_;
    p.actions = std::move(actions);

    // Without icon bytes, or when the folder or the file cannot be written, the indicator falls
    // back to a stock theme icon name; the PNG is named after kIconName so the icon theme path
    // lookup finds it by that name.
    bool have_icon = false;
    if (!icon_png.empty() && create_private_dir(icon_folder))
        have_icon = bool(write_file_atomic(
            icon_folder / (std::string(kIconName) + ".png"),
            std::string_view(reinterpret_cast<const char*>(icon_png.data()), icon_png.size()),
            0600));
    p.indicator = app_indicator_new(std::string(kAppIdentifier).c_str(),
                                    have_icon ? kIconName : "network-vpn",
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (have_icon) app_indicator_set_icon_theme_path(p.indicator, icon_folder.c_str());
    app_indicator_set_title(p.indicator, "Quillmark");

    p.menu = gtk_menu_new();
    GtkWidget* open = add_item(p.menu, "Mở Quillmark", &p.actions.open);
    add_separator(p.menu);
    p.toggle = add_item(p.menu, "Kết nối", &p.actions.toggle);
    // This entry starts insensitive until set_change_enabled enables it.
    p.change = add_item(p.menu, "Đổi IP", &p.actions.change, false);
    add_item(p.menu, "Sửa Internet", &p.actions.fix);
    add_separator(p.menu);
    add_item(p.menu, "Thoát Quillmark", &p.actions.quit);
    gtk_widget_show_all(p.menu);
    // Sinks the menu's floating reference so this object owns one; the destructor drops it.
    g_object_ref_sink(p.menu);
    app_indicator_set_menu(p.indicator, GTK_MENU(p.menu));
    // Indicators have no left click; a host's secondary activation (middle click) opens the
    // window, as the left click of other trays does.
    app_indicator_set_secondary_activate_target(p.indicator, open);
    // The flag outlives the signal: the indicator holds a reference to it until it goes.
    auto* flag = new std::shared_ptr<std::atomic<bool>>(tray->host_present_);
    // GLib gets the raw atomic as handler data with a no-op destroy notify; the atomic itself is
    // kept alive by the heap shared_ptr attached below as object data, which is deleted only when
    // the indicator is finalized.
    g_signal_connect_data(
        p.indicator, "connection-changed", G_CALLBACK(on_connection_changed), flag->get(),
        +[](gpointer, GClosure*) {}, GConnectFlags(0));
    g_object_set_data_full(G_OBJECT(p.indicator), "qm-host-flag", flag, [](gpointer data) {
        delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data);
    });
    app_indicator_set_status(p.indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

// Drops the indicator and the sunk menu reference; the actions in Parts are destroyed afterwards,
// when parts_ goes.
TrayIndicator::~TrayIndicator() {
    if (!parts_) return;
    if (parts_->indicator) g_object_unref(parts_->indicator);
    if (parts_->menu) g_object_unref(parts_->menu);
}

// The posted work holds only a weak pointer, so a tray destroyed before it runs is skipped;
// weak_from_this needs the tray to be owned by a shared_ptr, which create ensures.
void TrayIndicator::on_main_thread(std::function<void(Parts&)> change) {
    post_([weak = weak_from_this(), change = std::move(change)] {
        if (auto tray = weak.lock()) change(*tray->parts_);
    });
}

// Always reports success: the label string is copied into the closure and applied later on the
// main thread.
Result<void, Failure> TrayIndicator::set_connect_label(const std::string& label) {
    on_main_thread(
        [label](Parts& p) { gtk_menu_item_set_label(GTK_MENU_ITEM(p.toggle), label.c_str()); });
    return {};
}

Result<void, Failure> TrayIndicator::set_connect_enabled(bool enabled) {
    on_main_thread([enabled](Parts& p) { gtk_widget_set_sensitive(p.toggle, enabled); });
    return {};
}

Result<void, Failure> TrayIndicator::set_change_enabled(bool enabled) {
    on_main_thread([enabled](Parts& p) { gtk_widget_set_sensitive(p.change, enabled); });
    return {};
}

// Each newline becomes a separator, so "a\nb\nc" becomes "a · b · c".
Result<void, Failure> TrayIndicator::set_tooltip(const std::string& text) {
    // The item has no tooltip; its title stands in, and a title is one line.
    std::string title;
    for (const char c : text) {
        if (c == '\n')
            title += " · ";
        else
            title += c;
    }
    on_main_thread([title](Parts& p) { app_indicator_set_title(p.indicator, title.c_str()); });
    return {};
}

} // namespace qm::platform
