// The tray as a desktop's tray host sees it: a fake StatusNotifierWatcher on a private session
// bus takes the item's registration, and a second connection reads the item and its menu and
// clicks an entry, as a host does. Run under dbus-run-session and xvfb-run.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include "fake_desktop_bus.hpp"
#include "fake_service.hpp"
#include "keystore/keychain_store.hpp"
#include "peers/child_process.hpp"
#include "peers/keyring_daemon.hpp"
#include "peers/origin_server.hpp"
#include "peers/proxies.hpp"
#include "peers/temp_dir.hpp"
#include "platform/tray_indicator.hpp"
#include "util/file.hpp"
#include "util/folders.hpp"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

// Pumps the default GLib main context until done() holds or limit passes. Each round first drains
// every ready event without blocking, then sleeps 5 ms so the wait does not spin. done() is
// checked before the deadline, so a condition that already holds returns true even with a zero
// limit. A predicate that returns false, with a 10 ms limit, acts as a plain timed pump and
// returns false after a few rounds.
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
    // The host's calls are synchronous, and the item answers them from this thread's main loop.
    // They therefore run on a separate thread with a separate connection, while this thread keeps
    // pumping.
    auto answer = std::async(std::launch::async, [fn] {
        GError* error = nullptr;
        // MESSAGE_BUS_CONNECTION makes the new connection register with the bus and get its own
        // unique name. The host is then a peer separate from the session connection the item uses.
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
    // Calling answer.get() straight away would block the main loop that the item needs to reply.
    // The loop is pumped until the future is ready, and only then is the value read.
    pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; });
    return answer.get();
}

// Makes a blocking call with a 5 s timeout, and GIO checks the reply against reply_type. On a
// D-Bus error the method name and message become a non-fatal test failure, and null is returned
// for the caller to test.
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

std::string property_text(GDBusConnection* c, const qm::testing::Registration& reg,
                          const char* name) {
    GVariant* reply = call(c, reg.sender, reg.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!reply) return "<none>";
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    // g_variant_get_string accepts both the string and the object-path types, so one branch covers
    // Title, IconName and Menu.
    std::string text = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(inner, nullptr)
                           : "<other>";
    g_variant_unref(inner);
    g_variant_unref(reply);
    return text;
}

// A flattened view of one top-level menu item, holding only what the tests compare: id, label and
// enabled flag.
struct MenuEntry {
    int id;
    std::string label; // "-" for a separator
    bool enabled;
};

// Calls GetLayout from the root id 0 with depth -1 and an empty property filter. Only the root's
// direct children are read. Each child arrives boxed in a variant as (id, properties, children).
std::vector<MenuEntry> menu_layout(GDBusConnection* c, const qm::testing::Registration& reg,
                                   const std::string& menu_path) {
    GVariant* reply =
        call(c, reg.sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    std::vector<MenuEntry> entries;
    if (!reply) return entries;
    // The reply is (revision, layout). Child 1 is the root layout, and that layout's child 2 is
    // the array of boxed items.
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
        // "&s" borrows the string from props without copying. The label is copied into entry.label
        // before props is released below.
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "type", "&s", &type);
        // enabled starts at TRUE, so an item that omits the property counts as enabled. A missing
        // label yields an empty string, and a separator yields "-" whatever its label.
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

// Whether a bus name has an owner now.
bool has_owner(GDBusConnection* bus, const std::string& name) {
    // No GError is passed, so a failed call leaves owned at FALSE and reads as "no owner". The
    // killed-client check relies on this.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

// The real program's environment: the fake service, keyfile GSettings and fresh XDG folders
// under `root`.
std::map<std::string, std::string> client_environment(const std::filesystem::path& root,
                                                      const std::string& api_base) {
    // The API base points at the fake service, and the keyfile GSettings backend keeps settings
    // inside the temporary folders. Two WebKit rendering paths are switched off through their
    // environment variables.
    std::map<std::string, std::string> env = {{"QUILLMARK_API_BASE", api_base},
                                              {"GSETTINGS_BACKEND", "keyfile"},
                                              {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                              {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
    // Each folder gets owner-only access (0700), the mode the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    for (const char* sub : {"home", "config", "state", "cache", "data", "run"}) {
        std::filesystem::create_directories(root / sub);
        std::filesystem::permissions(root / sub, std::filesystem::perms::owner_all);
    }
    env.insert_or_assign("HOME", (root / "home").string());
    env.insert_or_assign("XDG_CONFIG_HOME", (root / "config").string());
    env.insert_or_assign("XDG_STATE_HOME", (root / "state").string());
    env.insert_or_assign("XDG_CACHE_HOME", (root / "cache").string());
    env.insert_or_assign("XDG_DATA_HOME", (root / "data").string());
    env.insert_or_assign("XDG_RUNTIME_DIR", (root / "run").string());
    // This probe checks whether an unshared sandbox can be started here. When it cannot, the child
    // gets WebKit's sandbox-off variable instead. emplace adds the variable only if it is absent.
    if (std::system("bwrap --unshare-all --die-with-parent --bind / / true 2>/dev/null") != 0)
        env.emplace("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    return env;
}

// Only open and toggle are wired, to counters. The posting function queues each callback on the
// main context, so every callback the tray posts runs only while pump_until is running.
TEST(TrayOverDBus, AHostSeesTheItemItsMenuAndItsClicks) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run under xvfb-run";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr) << "run under dbus-run-session";

    qm::testing::FakeStatusNotifierWatcher watcher(bus);
    // The watcher fills reg when the item registers. Reads of reg.path while that may be happening
    // take reg.mutex.
    auto& reg = watcher.reg;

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
            // The callback is boxed on the heap so it outlives this call. The idle source runs it
            // once (G_SOURCE_REMOVE), and its destroy notify then deletes the box.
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

    // Registration is a D-Bus exchange served by the main loop, so nothing arrives unless the loop
    // is pumped.
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(reg.mutex);
        return !reg.path.empty();
    }));
    EXPECT_TRUE(pump_until([&] { return tray->host_present(); }));
    EXPECT_EQ(reg.path, "/org/ayatana/NotificationItem/com_quillmark_desktop");

    tray->set_connect_label("Ngắt kết nối");
    tray->set_change_enabled(true);
    // The state's two-line tooltip; an item's title is one line, so the lines are joined.
    tray->set_tooltip("Quillmark — Đã kết nối (1.2.3.4)\ntoàn máy · 127.0.0.1:21001");
    const std::string title = "Quillmark — Đã kết nối (1.2.3.4) · toàn máy · 127.0.0.1:21001";

    struct Seen {
        std::string title, icon_name, theme_path;
        std::vector<MenuEntry> menu;
    };
    // The changes travel through the main loop: ask until the last one has arrived.
    Seen seen;
    // Makes up to 200 rounds of a 10 ms pump followed by a full host read. It stops once the title
    // matches, and the last read is the one checked below.
    for (int i = 0; i < 200 && seen.title != title; ++i) {
        pump_until([] { return false; }, 10ms);
        seen = as_host([&reg](GDBusConnection* host) {
            Seen s;
            s.title = property_text(host, reg, "Title");
            s.icon_name = property_text(host, reg, "IconName");
            s.theme_path = property_text(host, reg, "IconThemePath");
            // The menu's object path comes from the item's Menu property. The layout is then
            // fetched from that path on the same sender.
            s.menu = menu_layout(host, reg, property_text(host, reg, "Menu"));
            return s;
        });
    }
    EXPECT_EQ(seen.title, title);
    EXPECT_EQ(seen.icon_name, "quillmark");
    EXPECT_EQ(seen.theme_path, icons.path().string());
    std::vector<std::pair<std::string, bool>> labels;
    for (const auto& e : seen.menu)
        labels.emplace_back(e.label, e.enabled);
    // Change IP is enabled only because set_change_enabled(true) was called above. The connect
    // entry shows the label passed to set_connect_label.
    EXPECT_EQ(labels, (std::vector<std::pair<std::string, bool>>{{"Mở Quillmark", true},
                                                                 {"-", true},
                                                                 {"Ngắt kết nối", true},
                                                                 {"Đổi IP", true},
                                                                 {"Sửa Internet", true},
                                                                 {"-", true},
                                                                 {"Thoát Quillmark", true}}));

    // A click on the connect item, then the host's secondary activation (a middle click).
    ASSERT_GE(seen.menu.size(), 3u);
    // Index 2 is the connect entry, after "open" and the first separator.
    const int toggle_id = seen.menu[2].id;
    as_host([&reg, toggle_id](GDBusConnection* host) {
        const std::string menu = property_text(host, reg, "Menu");
        // Sends a dbusmenu Event with arguments (id, "clicked", empty string data, timestamp 0).
        // The menu click should reach toggle, and SecondaryActivate should reach open, as the
        // counters checked below show.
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

    // The tray is destroyed while the bus connection is still held, and the connection is released
    // after it.
    tray.reset();
    g_object_unref(bus);
}

} // namespace
} // namespace qm::platform

namespace qm::platform {
namespace {

// The real program as a tray host sees it: its item appears with the texts of a client that has
// no key, "Thoát Quillmark" ends it through the exit path, and a killed client's item goes with
// its bus connection.
TEST(TrayOverDBus, TheRealProgramsItemQuitsThroughTheExitPathAndGoesWhenKilled) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run under xvfb-run";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr) << "run under dbus-run-session";
    qm::testing::FakeService fake;
    qm::testing::TempDir dir;
    const auto env = client_environment(dir.path(), fake.base_url());
    // The client's log folder under XDG_STATE_HOME, read after a quit to find the exit line.
    const auto logs = dir.path() / "state" / "com.quillmark.desktop" / "logs";
    // Concatenates every file in the log folder. Because the error_code overload is used, a
    // missing folder gives an empty string rather than an exception, and an unreadable file adds
    // nothing.
    auto log_text = [&] {
        std::string all;
        std::error_code error;
        for (const auto& f : std::filesystem::directory_iterator(logs, error))
            all += read_file(f.path()).value_or("");
        return all;
    };

    // Runs two rounds, each with its own watcher, notification server and client. The first round
    // quits from the menu and the second kills the process; both rounds share the same folders and
    // fake service.
    for (const bool quit_from_menu : {true, false}) {
        SCOPED_TRACE(quit_from_menu ? "quit from the menu" : "killed");
        qm::testing::FakeStatusNotifierWatcher watcher(bus);
        qm::testing::FakeNotificationServer notifications(bus);
        // The client is started with --minimized, and its output goes to client.out, which is
        // printed if registration times out.
        qm::testing::ChildProcess client(
            {{QM_PROGRAM, "--minimized"}, env, dir.path() / "client.out", {}});
        ASSERT_TRUE(pump_until([&] { return watcher.registered(); }, 30s))
            << read_file(dir.path() / "client.out").value_or("");
        struct Seen {
            std::string title, menu_path;
            std::vector<MenuEntry> menu;
        };
        Seen seen;
        // Polls until the menu has its seven entries, for up to 200 rounds.
        for (int i = 0; i < 200 && seen.menu.size() != 7; ++i) {
            pump_until([] { return false; }, 10ms);
            seen = as_host([&watcher](GDBusConnection* host) {
                Seen s;
                s.title = property_text(host, watcher.reg, "Title");
                s.menu_path = property_text(host, watcher.reg, "Menu");
                s.menu = menu_layout(host, watcher.reg, s.menu_path);
                return s;
            });
        }
        EXPECT_EQ(seen.title, "Quillmark");
        std::vector<std::pair<std::string, bool>> labels;
        for (const auto& e : seen.menu)
            labels.emplace_back(e.label, e.enabled);
        // A client with no key shows the connect label and a disabled change entry.
        EXPECT_EQ(labels, (std::vector<std::pair<std::string, bool>>{{"Mở Quillmark", true},
                                                                     {"-", true},
                                                                     {"Kết nối", true},
                                                                     {"Đổi IP", false},
                                                                     {"Sửa Internet", true},
                                                                     {"-", true},
                                                                     {"Thoát Quillmark", true}}));
        ASSERT_EQ(seen.menu.size(), 7u);
        // Clicks the entry at a menu position, using the id and menu path from the latest read.
        auto click = [&](int position) {
            const int id = seen.menu[position].id;
            as_host([&watcher, &seen, id](GDBusConnection* host) {
                GVariant* r = call(
                    host, watcher.reg.sender, seen.menu_path, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), "()");
                if (r) g_variant_unref(r);
                return 0;
            });
        };
        // "Sửa Internet" tells its outcome through the desktop's notifications.
        click(4);
        // Fix internet reports its result as a desktop notification, so the test waits up to 15 s
        // for the fake server to receive one. It then expects exactly that one notice.
        EXPECT_TRUE(pump_until([&] { return !notifications.shown().empty(); }, 15s));
        EXPECT_EQ(notifications.shown(),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"Quillmark", "Đã khôi phục kết nối Internet trực tiếp."}}));
        if (quit_from_menu) {
            // Index 6 is the last entry, the quit item.
            const int quit_id = seen.menu[6].id;
            as_host([&watcher, &seen, quit_id](GDBusConnection* host) {
                GVariant* r = call(
                    host, watcher.reg.sender, seen.menu_path, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_string(""), 0u),
                    "()");
                if (r) g_variant_unref(r);
                return 0;
            });
            std::optional<int> status;
            // wait(0ms) polls without blocking. status is assigned inside the predicate so the
            // exit status is kept after pumping stops.
            pump_until([&] { return (status = client.wait(0ms)).has_value(); }, 30s);
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
            // A zero exit alone does not show which path ended the process. The log line marks the
            // exit path.
            EXPECT_NE(log_text().find("  INFO exit\n"), std::string::npos) << log_text();
        } else {
            // After the kill, the bus drops the client's connection, and its unique name,
            // reg.sender, loses its owner.
            client.kill_now();
            EXPECT_TRUE(pump_until([&] { return !has_owner(bus, watcher.reg.sender); }));
        }
    }
    g_object_unref(bus);
}

} // namespace
} // namespace qm::platform

namespace qm::platform {
namespace {

// "Kết nối" from the real program's menu with a session kept in gnome-keyring: once the page has
// loaded the keys, the click connects the home key on a local port that carries traffic, the
// item's title and menu follow, a second click disconnects, and quitting closes the port.
// Runs in a process of its own (see CMakeLists.txt): the keyring brings a session bus of its own,
// which the keychain calls, the program and the host share.
TEST(TrayOverDBus, ConnectFromTheMenuWithASessionInTheKeyring) {
#ifndef QM_REAL_UI
    // A build without the real UI has no page to request the keys, so the test is skipped.
    GTEST_SKIP() << "the placeholder page loads no keys: build the UI (make ui) first";
#endif
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run under xvfb-run";
    qm::testing::KeyringDaemon keyring;
    // why_not() is non-empty when the keyring daemon could not start, and the test is then
    // skipped.
    if (!keyring.why_not().empty()) GTEST_SKIP() << keyring.why_not();
    GError* error = nullptr;
    // This connects to the session bus address directly, rather than through g_bus_get_sync, and
    // registers as a message bus client. The keychain calls, the client and the host then share
    // that bus.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(address) << error->message;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_TRUE(bus) << error->message;

    qm::testing::FakeService fake;
    qm::testing::OriginServer origin;
    // The upstream reaches the origin only, so the client's checks of its exit address stay on
    // this machine.
    qm::testing::TempDir dir;
    {
        // The filter file holds one anchored host pattern. With FilterDefaultDeny set, the
        // upstream passes only hosts matching it. The block closes the stream so the file is
        // complete before the upstream starts.
        std::ofstream(dir.path() / "filter") << "^127\\.0\\.0\\.2$\n";
    }
    qm::testing::Tinyproxy upstream(
        {.config = {"Filter \"" + (dir.path() / "filter").string() + "\"", "FilterDefaultDeny Yes"}});
    // Every key in the fake account points at the upstream's port, so a connected key's traffic
    // goes through the filtered upstream.
    fake.with_account([&](qm::testing::FakeAccount& a) {
        for (auto& k : a.keys)
            k.current_proxy = "127.0.0.1:" + std::to_string(upstream.port());
    });
    // The fake issues the tokens, which are saved as a session in the keychain under the app's
    // session entry. The client therefore starts signed in.
    const auto [access, refresh] = fake.issue_tokens();
    ASSERT_TRUE(KeychainCredentialStore(std::string(kAppIdentifier), std::string(kSessionEntryUser))
                    .save(StoredCredentials::Session{access, refresh}));

    auto env = client_environment(dir.path(), fake.base_url());
    qm::testing::FakeStatusNotifierWatcher watcher(bus);
    qm::testing::FakeNotificationServer notifications(bus);
    qm::testing::ChildProcess client({{QM_PROGRAM}, env, dir.path() / "client.out", {}});
    ASSERT_TRUE(pump_until([&] { return watcher.registered(); }, 30s))
        << read_file(dir.path() / "client.out").value_or("");
    // The window's page asks for the keys; the tray acts on the home key only once they are in.
    ASSERT_TRUE(pump_until([&] { return fake.count("/client/key/list-v2") > 0; }, 60s))
        << read_file(dir.path() / "client.out").value_or("");

    struct Seen {
        std::string title, menu_path;
        std::vector<MenuEntry> menu;
    };
    // Reads the title, the menu path and the menu layout as a host would, in one host round.
    auto look = [&] {
        return as_host([&watcher](GDBusConnection* host) {
            Seen s;
            s.title = property_text(host, watcher.reg, "Title");
            s.menu_path = property_text(host, watcher.reg, "Menu");
            s.menu = menu_layout(host, watcher.reg, s.menu_path);
            return s;
        });
    };
    auto click = [&](const Seen& seen, int position) {
        const int id = seen.menu[position].id;
        as_host([&watcher, &seen, id](GDBusConnection* host) {
            GVariant* r =
                call(host, watcher.reg.sender, seen.menu_path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), "()");
            if (r) g_variant_unref(r);
            return 0;
        });
    };
    // Polls until the title starts with start and the menu has seven entries, or until limit
    // passes. It returns the last read even on timeout, so the asserts that follow print what was
    // seen.
    auto wait_for_title = [&](const std::string& start, std::chrono::milliseconds limit) {
        Seen seen;
        pump_until(
            [&] {
                seen = look();
                return seen.title.starts_with(start) && seen.menu.size() == 7;
            },
            limit);
        return seen;
    };

    Seen seen = wait_for_title("Quillmark", 10s);
    ASSERT_EQ(seen.menu.size(), 7u);
    // The key list may still be on its way when the first click comes: then the click only
    // shows the window, and the next one connects.
    for (int attempt = 0; attempt < 6 && !seen.title.starts_with("Quillmark — Đã kết nối");
         ++attempt) {
        click(seen, 2);
        seen = wait_for_title("Quillmark — Đã kết nối", 5s);
    }
    // "Quillmark — Đã kết nối (<exit IP>)" over "cổng local · 127.0.0.1:<port>".
    const auto line = seen.title.find(") · cổng local · 127.0.0.1:");
    ASSERT_NE(line, std::string::npos) << seen.title;
    // Both lengths are counted in UTF-8 bytes. A position greater than the prefix length means at
    // least one byte sits between "(" and ")".
    EXPECT_GT(line, std::strlen("Quillmark — Đã kết nối (")) << seen.title;
    const std::string port = seen.title.substr(line + std::strlen(") · cổng local · 127.0.0.1:"));
    EXPECT_GT(std::atoi(port.c_str()), 0) << seen.title;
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
    // Sends a request through the client's local port to the origin, with environment proxies
    // disabled and a 15 s limit.
    auto fetch = [&] {
        return qm::testing::run_command({"curl", "-sS", "--noproxy", "", "--max-time", "15",
                                         "--proxy", "http://127.0.0.1:" + port, origin.url("/")});
    };
    EXPECT_EQ(fetch().output, "hello from origin");
    EXPECT_TRUE(notifications.shown().empty());

    click(seen, 2);
    seen = wait_for_title("Quillmark — Chưa kết nối", 15s);
    EXPECT_EQ(seen.title, "Quillmark — Chưa kết nối");
    ASSERT_EQ(seen.menu.size(), 7u);
    EXPECT_EQ(seen.menu[2].label, "Kết nối");
    EXPECT_FALSE(seen.menu[3].enabled);
    // After the disconnect the local port no longer carries traffic to the origin.
    EXPECT_NE(fetch().output, "hello from origin");

    click(seen, 2); // connected again, then quitting lets the port go
    seen = wait_for_title("Quillmark — Đã kết nối", 15s);
    ASSERT_GE(seen.menu.size(), 7u);
    // The title after reconnecting has the same form. The search is made from the end for the port
    // marker, because the port may differ from the first one.
    const auto again = seen.title.rfind(" · 127.0.0.1:");
    ASSERT_NE(again, std::string::npos) << seen.title;
    const std::string second_port = seen.title.substr(again + std::strlen(" · 127.0.0.1:"));
    click(seen, 6);
    std::optional<int> status;
    pump_until([&] { return (status = client.wait(0ms)).has_value(); }, 30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The local API was never switched on: a whole run made and stored no token for it (a
    // keychain write at start can put a password prompt over the window).
    const auto token = KeychainSecretStore(std::string(kAppIdentifier), std::string(kLocalApiTokenEntryUser)).get();
    ASSERT_TRUE(token) << token.error().display();
    EXPECT_FALSE(token->has_value());
    // After the client quits, the port from the second connect no longer reaches the origin.
    const auto closed = qm::testing::run_command(
        {"curl", "-sS", "--noproxy", "", "--max-time", "5", "--proxy",
         "http://127.0.0.1:" + second_port, origin.url("/")});
    EXPECT_NE(closed.output, "hello from origin");
    g_object_unref(bus);
}

} // namespace
} // namespace qm::platform
