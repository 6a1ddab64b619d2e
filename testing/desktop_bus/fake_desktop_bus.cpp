/*
 * Holds the introspection XML and the watcher callbacks that the header's fake bus objects
 * register. The watcher interface declares two registration methods, three read-only properties
 * and a signal. The notification interface declares the four methods the server's own handler
 * answers. on_watcher_call and on_watcher_property form the watcher's vtable, and get the
 * watcher's Registration as their data.
 */
#include "fake_desktop_bus.hpp"

namespace qm::testing::detail {

const char* const kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// data is the Registration handed over when the object was registered. RegisterStatusNotifierHost
// and any other method get an empty reply without recording anything.
void on_watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* reg = static_cast<Registration*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* path = nullptr;
        // "&s" borrows the string from parameters, so it is copied into the std::string before the
        // call returns.
        g_variant_get(parameters, "(&s)", &path);
        // Locked because tests read the registration through registered() from their own thread.
        std::lock_guard lock(reg->mutex);
        reg->sender = sender;
        reg->path = path;
    }
    // Every watcher method replies with no value, as none declares an out argument.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError**, gpointer) {
    // The host is always reported as present, so a client that checks for one goes on to register
    // its item.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // RegisteredStatusNotifierItems, the only other property, is always an empty list, even after
    // an item registers.
    return g_variant_new_strv(nullptr, 0);
}

const char* const kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

} // namespace qm::testing::detail
