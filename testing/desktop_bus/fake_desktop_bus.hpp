#pragma once
// The desktop's side of the session bus, for tests of the tray and the notifications: a
// StatusNotifierWatcher that takes an item's registration, and a notification server that
// reads markup and keeps what it was asked to show. Both serve from the main loop of the thread
// that made them; callers pump it.
#include <gio/gio.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qm::testing {

namespace detail {
extern const char* const kWatcherXml;
extern const char* const kNotificationsXml;
void on_watcher_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant*, GDBusMethodInvocation*, gpointer);
GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GError**, gpointer);
} // namespace detail

// What the watcher learnt: who registered which object.
struct Registration {
    std::mutex mutex;
    std::string sender, path;
};

// Owns org.kde.StatusNotifierWatcher on `bus` for its life and says a host is there.
class FakeStatusNotifierWatcher {
public:
    explicit FakeStatusNotifierWatcher(GDBusConnection* bus)
        : bus_(bus) {
        node_ = g_dbus_node_info_new_for_xml(detail::kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable{
            detail::on_watcher_call, detail::on_watcher_property, nullptr, {}};
        object_ = g_dbus_connection_register_object(
            bus, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, &reg, nullptr, nullptr);
        name_ = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                             G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                             nullptr);
    }
    ~FakeStatusNotifierWatcher() {
        g_bus_unown_name(name_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_node_info_unref(node_);
    }
    bool registered() {
        std::lock_guard lock(reg.mutex);
        return !reg.path.empty();
    }
    Registration reg;

private:
    GDBusConnection* bus_;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0, name_ = 0;
};

// A notification server that reads markup and keeps (summary, body) of what it was asked to show.
class FakeNotificationServer {
public:
    explicit FakeNotificationServer(GDBusConnection* bus)
        : bus_(bus) {
        node_ = g_dbus_node_info_new_for_xml(detail::kNotificationsXml, nullptr);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        object_ = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                    node_->interfaces[0], &vtable, this, nullptr,
                                                    nullptr);
        name_ = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications",
                                             G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                             nullptr);
    }
    ~FakeNotificationServer() {
        g_bus_unown_name(name_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_node_info_unref(node_);
    }
    std::vector<std::pair<std::string, std::string>> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeNotificationServer*>(data);
        if (g_strcmp0(method, "GetCapabilities") == 0) {
            const gchar* caps[] = {"body", "body-markup", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (g_strcmp0(method, "Notify") == 0) {
            const gchar *summary = nullptr, *body = nullptr;
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            {
                std::lock_guard lock(self->mutex_);
                self->shown_.emplace_back(summary, body);
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else if (g_strcmp0(method, "GetServerInformation") == 0) {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "fake", "quillmark-tests", "1", "1.2"));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    GDBusConnection* bus_;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0, name_ = 0;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> shown_;
};

} // namespace qm::testing
