// The tray as a desktop's tray host sees it: a fake StatusNotifierWatcher on a private session
// bus takes the item's registration, and a second connection reads the item and its menu and
// clicks an entry, as a host does. Run under dbus-run-session and xvfb-run.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "peers/temp_dir.hpp"
#include "platform/tray_indicator.hpp"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// What the watcher learnt: who registered which object.
struct Registration {
    std::mutex mutex;
    std::string sender, path;
};

void on_watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* reg = static_cast<Registration*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* path = nullptr;
        g_variant_get(parameters, "(&s)", &path);
        std::lock_guard lock(reg->mutex);
        reg->sender = sender;
        reg->path = path;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError**, gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A host's questions, asked from its own connection on a thread of its own while the main
// loop serves the item.
template <class Fn> auto as_host(Fn fn) {
    auto answer = std::async(std::launch::async, [fn] {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusConnection* host = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        auto result = fn(host);
        if (host) g_object_unref(host);
        return result;
    });
    pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; });
    return answer.get();
}

GVariant* call(GDBusConnection* c, const std::string& dest, const std::string& path,
               const char* iface, const char* method, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c, dest.c_str(), path.c_str(), iface, method,
                                                  args, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

std::string property_text(GDBusConnection* c, const Registration& reg, const char* name) {
    GVariant* reply = call(c, reg.sender, reg.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!reply) return "<none>";
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::string text = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(inner, nullptr)
                           : "<other>";
    g_variant_unref(inner);
    g_variant_unref(reply);
    return text;
}

struct MenuEntry {
    int id;
    std::string label; // "-" for a separator
    bool enabled;
};

std::vector<MenuEntry> menu_layout(GDBusConnection* c, const Registration& reg,
                                   const std::string& menu_path) {
    GVariant* reply =
        call(c, reg.sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    std::vector<MenuEntry> entries;
    if (!reply) return entries;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* item = g_variant_get_variant(boxed);
        MenuEntry entry{};
        GVariant* props = g_variant_get_child_value(item, 1);
        g_variant_get_child(item, 0, "i", &entry.id);
        const gchar* label = nullptr;
        const gchar* type = nullptr;
        gboolean enabled = TRUE;
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "type", "&s", &type);
        g_variant_lookup(props, "enabled", "b", &enabled);
        entry.label = g_strcmp0(type, "separator") == 0 ? "-" : (label ? label : "");
        entry.enabled = enabled;
        entries.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(item);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
}

TEST(TrayOverDBus, AHostSeesTheItemItsMenuAndItsClicks) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run under xvfb-run";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr) << "run under dbus-run-session";

    Registration reg;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    const GDBusInterfaceVTable vtable{on_watcher_call, on_watcher_property, nullptr, {}};
    const guint object = g_dbus_connection_register_object(
        bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &reg, nullptr, nullptr);
    const guint name = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                                    G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                    nullptr, nullptr);

    std::atomic<int> toggles{0}, opens{0};
    qm::testing::TempDir icons;
    const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto tray = TrayIndicator::create(
        {.open = [&] { ++opens; },
         .toggle = [&] { ++toggles; },
         .change = {},
         .fix = {},
         .quit = {}},
        [](std::function<void()> fn) {
            auto* boxed = new std::function<void()>(std::move(fn));
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer d) -> gboolean {
                    (*static_cast<std::function<void()>*>(d))();
                    return G_SOURCE_REMOVE;
                },
                boxed, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
        },
        icons.path(), png);

    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(reg.mutex);
        return !reg.path.empty();
    }));
    EXPECT_TRUE(pump_until([&] { return tray->host_present(); }));
    EXPECT_EQ(reg.path, "/org/ayatana/NotificationItem/com_quillmark_desktop");

    tray->set_connect_label("Ngắt kết nối");
    tray->set_change_enabled(true);
    tray->set_tooltip("Quillmark — Chưa kết nối");

    struct Seen {
        std::string title, icon_name, theme_path;
        std::vector<MenuEntry> menu;
    };
    // The changes travel through the main loop: ask until the last one has arrived.
    Seen seen;
    for (int i = 0; i < 200 && seen.title != "Quillmark — Chưa kết nối"; ++i) {
        pump_until([] { return false; }, 10ms);
        seen = as_host([&reg](GDBusConnection* host) {
            Seen s;
            s.title = property_text(host, reg, "Title");
            s.icon_name = property_text(host, reg, "IconName");
            s.theme_path = property_text(host, reg, "IconThemePath");
            s.menu = menu_layout(host, reg, property_text(host, reg, "Menu"));
            return s;
        });
    }
    EXPECT_EQ(seen.title, "Quillmark — Chưa kết nối");
    EXPECT_EQ(seen.icon_name, "quillmark");
    EXPECT_EQ(seen.theme_path, icons.path().string());
    std::vector<std::pair<std::string, bool>> labels;
    for (const auto& e : seen.menu)
        labels.emplace_back(e.label, e.enabled);
    EXPECT_EQ(labels, (std::vector<std::pair<std::string, bool>>{{"Mở Quillmark", true},
                                                                 {"-", true},
                                                                 {"Ngắt kết nối", true},
                                                                 {"Đổi IP", true},
                                                                 {"Sửa Internet", true},
                                                                 {"-", true},
                                                                 {"Thoát Quillmark", true}}));

    // A click on the connect item, then the host's secondary activation (a middle click).
    ASSERT_GE(seen.menu.size(), 3u);
    const int toggle_id = seen.menu[2].id;
    as_host([&reg, toggle_id](GDBusConnection* host) {
        const std::string menu = property_text(host, reg, "Menu");
        GVariant* r =
            call(host, reg.sender, menu, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", toggle_id, "clicked", g_variant_new_string(""), 0u), "()");
        if (r) g_variant_unref(r);
        r = call(host, reg.sender, reg.path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                 g_variant_new("(ii)", 0, 0), "()");
        if (r) g_variant_unref(r);
        return 0;
    });
    EXPECT_TRUE(pump_until([&] { return toggles == 1 && opens == 1; }));

    tray.reset();
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
}

} // namespace
} // namespace qm::platform
