// A new user's journey through the shipped program: `qm::app::run` as main.cpp calls it, in its
// WebKitGTK window under Xvfb, against the fake service with two tinyproxy upstreams. The test
// drives it from a second thread as a person would: it finds the window among GTK's toplevels,
// finds elements by role and accessible name with script in the page, and clicks and types with
// xdotool at their place on screen. Effects are checked outside the page: the fake service's
// requests, curl through the key's port, the desktop proxy settings, the clipboard via xclip.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "app/entry.hpp"
#include "app/run.hpp"
#include "fake_desktop_bus.hpp"
#include "fake_service.hpp"
#include "peers/child_process.hpp"
#include "peers/keyring_daemon.hpp"
#include "peers/origin_server.hpp"
#include "peers/proxies.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::Json;
using qm::testing::run_command;

const fs::path kScreens = QM_TEST_SCREENSHOTS;

// --- the main thread, from the driver's side ------------------------------------------------

// Runs `fn` on the GTK main thread and waits for it.
template <typename F>
auto on_main(F fn) -> decltype(fn()) {
    using T = decltype(fn());
    struct Job {
        F fn;
        std::promise<T> done;
    };
    auto* job = new Job{std::move(fn), {}};
    auto future = job->done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            if constexpr (std::is_void_v<T>) {
                job->fn();
                job->done.set_value();
            } else {
                job->done.set_value(job->fn());
            }
            delete job;
            return G_SOURCE_REMOVE;
        },
        job);
    return future.get();
}

void find_view(GtkWidget* widget, gpointer out) {
    if (*static_cast<WebKitWebView**>(out)) return;
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        *static_cast<WebKitWebView**>(out) = WEBKIT_WEB_VIEW(widget);
    } else if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), find_view, out);
    }
}

struct Found {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
};

// The program's main window: the visible toplevel that holds a web view.
Found find_window() {
    Found found;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
        auto* window = GTK_WINDOW(it->data);
        if (!gtk_widget_get_mapped(GTK_WIDGET(window))) continue;
        WebKitWebView* view = nullptr;
        find_view(GTK_WIDGET(window), &view);
        if (view) {
            found = {window, view};
            break;
        }
    }
    g_list_free(all);
    return found;
}

struct JsOutcome {
    bool ok = false;
    Json value;
    std::string error;
};

// Finding elements as assistive technology names them. `name` follows aria-label, then
// aria-labelledby, then a label for the control, then the text.
constexpr const char* kFinders = R"js(
const nameOf = (e) => (e.getAttribute('aria-label')
  || (e.getAttribute('aria-labelledby') || '').split(' ').map((id) => document.getElementById(id)?.textContent || '').join(' ').trim()
  || (e.id && document.querySelector(`label[for="${CSS.escape(e.id)}"]`)?.textContent)
  || e.textContent || '').replace(/\s+/g, ' ').trim();
const ROLES = { button: 'button,[role=button]', tab: '[role=tab]', radio: '[role=radio]',
  switch: '[role=switch]', textbox: 'input,textarea', menuitem: '[role=menuitem]',
  heading: 'h1,h2,h3,[role=heading]', row: '[role=row]' };
const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
const find = (role, name, within = document) =>
  [...within.querySelectorAll(ROLES[role])].find((e) => shown(e) && nameOf(e) === name) ?? null;
const centre = (e) => { e.scrollIntoView({ block: 'center' }); const r = e.getBoundingClientRect();
  return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }; };
const text = () => document.body.innerText;
// Opening and closing animations move what they show: click only once they have ended.
const still = () => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity);
)js";

class Driver {
public:
    explicit Driver(Found found) : found_(found) {}

    JsOutcome run_js(const std::string& body, std::chrono::milliseconds limit = 20s) {
        auto promise = std::make_shared<std::promise<JsOutcome>>();
        auto future = promise->get_future();
        std::string script = std::string(kFinders) + body;
        on_main([&, promise, script] {
            webkit_web_view_call_async_javascript_function(
                found_.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                [](GObject* view, GAsyncResult* result, gpointer data) {
                    auto* owner = static_cast<std::shared_ptr<std::promise<JsOutcome>>*>(data);
                    JsOutcome outcome;
                    GError* error = nullptr;
                    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(view), result, &error);
                    if (error) {
                        outcome.error = error->message;
                        g_error_free(error);
                    } else {
                        outcome.ok = true;
                        g_autofree char* json = jsc_value_to_json(value, 0);
                        if (json) {
                            if (auto parsed = qm::parse_json(json)) outcome.value = *parsed;
                        }
                        g_object_unref(value);
                    }
                    (*owner)->set_value(std::move(outcome));
                    delete owner;
                },
                new std::shared_ptr<std::promise<JsOutcome>>(promise));
        });
        if (future.wait_for(limit) != std::future_status::ready)
            return {.ok = false, .value = {}, .error = "no answer from the page"};
        return future.get();
    }

    Json js(const std::string& body) {
        auto outcome = run_js(body);
        EXPECT_TRUE(outcome.ok) << body << ": " << outcome.error;
        return outcome.value;
    }

    // Polls a script expression until it is true.
    bool until(const std::string& expression, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto outcome = run_js("return !!(" + expression + ");");
            if (outcome.ok && outcome.value == Json(true)) return true;
            std::this_thread::sleep_for(150ms);
        }
        ADD_FAILURE() << "timed out waiting for " << expression << "\npage text:\n"
                      << run_js("return text();").value.dump();
        return false;
    }

    bool shows(const std::string& words, std::chrono::milliseconds limit = 20s) {
        return until("text().includes(" + Json(words).dump() + ")", limit);
    }

    // A real click at the centre of the element `finder` (script returning an element) picks.
    bool click(const std::string& finder) {
        if (!until(finder)) return false;
        // Only once nothing (a toast, an overlay) covers the element's centre.
        if (!until("(() => { const e = " + finder + "; if (!e) return false; const c = centre(e);"
                   " const top = document.elementFromPoint(c.x, c.y); return still() && !!top && (e === top || e.contains(top)); })()"))
            return false;
        auto at = js("const e = " + finder + "; return centre(e);");
        if (!at.is_object()) return false;
        auto [ox, oy] = on_main([this] {
            gint x = 0, y = 0;
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(found_.view)), &x, &y);
            GtkAllocation a{};
            gtk_widget_get_allocation(GTK_WIDGET(found_.view), &a);
            if (!gtk_widget_get_has_window(GTK_WIDGET(found_.view))) {
                x += a.x;
                y += a.y;
            }
            return std::pair{x, y};
        });
        auto result = run_command({"xdotool", "mousemove", "--sync",
                                   std::to_string(ox + at["x"].get<int>()),
                                   std::to_string(oy + at["y"].get<int>()), "click", "1"});
        EXPECT_EQ(result.exit_code, 0) << "xdotool click";
        return result.exit_code == 0;
    }
    bool click(const std::string& role, const std::string& name) {
        return click(fmt::format("find({}, {})", Json(role).dump(), Json(name).dump()));
    }

    void type(const std::string& text) {
        EXPECT_EQ(run_command({"xdotool", "type", "--delay", "40", text}).exit_code, 0);
    }
    void key(const std::string& name) {
        EXPECT_EQ(run_command({"xdotool", "key", name}).exit_code, 0);
    }

    void screenshot(const std::string& name) {
        auto promise = std::make_shared<std::promise<void>>();
        auto future = promise->get_future();
        auto path = (kScreens / ("real-" + name + ".png")).string();
        on_main([&, promise, path] {
            struct Shot {
                std::shared_ptr<std::promise<void>> done;
                std::string path;
            };
            webkit_web_view_get_snapshot(
                found_.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* view, GAsyncResult* result, gpointer data) {
                    auto* shot = static_cast<Shot*>(data);
                    if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(
                            WEBKIT_WEB_VIEW(view), result, nullptr)) {
                        cairo_surface_write_to_png(surface, shot->path.c_str());
                        cairo_surface_destroy(surface);
                    }
                    shot->done->set_value();
                    delete shot;
                },
                new Shot{promise, path});
        });
        future.wait_for(10s);
    }

    const Found& found() const { return found_; }

private:
    Found found_;
};

std::string clipboard() {
    return run_command({"xclip", "-selection", "clipboard", "-o"}).output;
}

std::string gsetting(const std::string& schema, const std::string& key) {
    auto out = run_command({"gsettings", "get", schema, key}).output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// What the origin saw as the caller, asked through the key's local port.
std::string through_port(std::uint16_t port, const std::string& url) {
    return run_command({"curl", "-sS", "--max-time", "10", "--noproxy", "", "--proxy",
                        fmt::format("http://127.0.0.1:{}", port), url})
        .output;
}

bool listening(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

// The desktop's tray host and notification server, on a connection and main loop of their own:
// the program's main thread makes blocking D-Bus calls to them, so they must not wait on it.
class DesktopBus {
public:
    explicit DesktopBus(std::string address) {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address = std::move(address), &ready] {
            context_ = g_main_context_new();
            g_main_context_push_thread_default(context_);
            connection_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            loop_ = g_main_loop_new(context_, FALSE);
            if (connection_) {
                watcher = std::make_unique<qm::testing::FakeStatusNotifierWatcher>(connection_);
                notifications = std::make_unique<qm::testing::FakeNotificationServer>(connection_);
            }
            ready.set_value();
            g_main_loop_run(loop_);
            watcher.reset();
            notifications.reset();
            while (g_main_context_iteration(context_, FALSE)) {
            }
            if (connection_) g_object_unref(connection_);
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(context_);
            g_main_context_unref(context_);
        });
        started.wait();
    }
    ~DesktopBus() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    std::unique_ptr<qm::testing::FakeStatusNotifierWatcher> watcher;
    std::unique_ptr<qm::testing::FakeNotificationServer> notifications;

private:
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
};

void set_folder(const char* name, const fs::path& path) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all);
    ::setenv(name, path.c_str(), 1);
}

// Ends the guardians the program started. A guardian watches this process, and so would give
// back the proxy setting, writing the desktop settings under the test's folders, only after the
// test has ended and removed them.
void stop_guardians() {
    const std::string parent = fmt::format("PPid:\t{}", ::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::ifstream cmdline(entry.path() / "cmdline");
        const std::string fields{std::istreambuf_iterator<char>(status), {}};
        const std::string command{std::istreambuf_iterator<char>(cmdline), {}};
        if (fields.find(parent + "\n") == std::string::npos ||
            command.find(std::string("--qm-guardian\0", 14)) == std::string::npos)
            continue;
        const int pid = std::stoi(name);
        const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (handle < 0) continue; // already gone
        // Through the descriptor: should it end meanwhile, its pid may go to another process.
        ::syscall(SYS_pidfd_send_signal, handle, SIGTERM, nullptr, 0);
        pollfd ended{handle, POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, 60'000), 1) << "guardian " << pid << " did not end";
        ::close(handle);
    }
}

// The test's folders, removed when it ends however it ends, after what could still write there.
struct Folders {
    fs::path root;
    ~Folders() {
        stop_guardians();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// --- the journey ---------------------------------------------------------------------------

TEST(RealWindow, NewUserJourney) {
    fs::create_directories(kScreens);
    const fs::path root = fs::temp_directory_path() / fmt::format("qm-real-window-{}", ::getpid());
    const Folders folders{root};
    for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"},
                             {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
                             {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "run"}})
        set_folder(name, root / sub);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    if (std::system("bwrap --unshare-all --die-with-parent --bind / / true 2>/dev/null") != 0)
        ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);

    // Two upstreams that leave from different addresses, so the origin tells them apart.
    qm::testing::OriginServer origin("127.0.0.2");
    qm::testing::Tinyproxy first({.listen = "127.0.0.1", .config = {"Bind 127.0.0.3"}});
    qm::testing::Tinyproxy second({.listen = "127.0.0.1", .config = {"Bind 127.0.0.4"}});
    auto account = qm::testing::FakeAccount::seeded();
    account.keys[0].current_proxy = fmt::format("127.0.0.1:{}", first.port());
    account.keys[1].current_proxy = fmt::format("127.0.0.1:{}", first.port());
    account.upstream_pool = {fmt::format("127.0.0.1:{}", second.port())};
    const std::string phone = account.phone;
    const std::string otp = account.otp_code;
    const std::string bank_account = account.bank_info.value("accountNumber", std::string());
    qm::testing::FakeService fake(account);
    ::setenv("QUILLMARK_API_BASE", fake.base_url().c_str(), 1);
    qm::testing::KeyringDaemon keyring;
    if (!keyring.why_not().empty()) std::printf("note: no keyring: %s\n", keyring.why_not().c_str());
    const char* bus_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus_address) << "run under dbus-run-session";
    DesktopBus desktop(bus_address);
    ASSERT_TRUE(desktop.watcher) << "no session bus connection";

    const std::string user_mode = gsetting("org.gnome.system.proxy", "mode");
    const std::string origin_ip = origin.url("/ip");
    std::uint16_t port = 0;

    std::thread driver([&] {
        // The window, once it is shown and its page has loaded.
        Found found;
        for (int i = 0; i < 300 && !found.view; ++i) {
            found = on_main(find_window);
            if (!found.view) std::this_thread::sleep_for(100ms);
        }
        if (!found.view) {
            ADD_FAILURE() << "the window never showed";
            on_main([] { gtk_main_quit(); });
            return;
        }
        Driver d(found);
        auto finish = [&] { on_main([&] { gtk_window_close(found.window); }); };
        on_main([&] { gtk_window_present(found.window); });
        run_command({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Quillmark",
                     "windowfocus", "--sync"});

        // The tray found its host.
        for (int i = 0; i < 100 && !desktop.watcher->registered(); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(desktop.watcher->registered()) << "the tray never registered with the host";

        // Sign in with the phone number and the code, typed; the field has focus at once.
        if (!d.until("find('heading', 'Đăng nhập')", 60s)) return finish();
        EXPECT_TRUE(d.until("document.activeElement && nameOf(document.activeElement) === 'Số điện thoại'"));
        d.screenshot("01-sign-in");
        std::fprintf(stderr, "step: 01-sign-in\n");
        std::fprintf(stderr, "step: signing in\n");
        d.type(phone);
        d.key("Return");
        if (!d.until("find('heading', 'Nhập mã xác thực')")) return finish();
        d.screenshot("02-code");
        std::fprintf(stderr, "step: 02-code\n");
        d.type(otp); // six digits verify on their own
        if (!d.until("document.querySelector('[data-view=\"signed-in\"]')")) return finish();
        EXPECT_EQ(fake.count("/auth/verify-otp"), 1u);

        // Home lists the account's keys.
        EXPECT_TRUE(d.until("['Máy văn phòng', 'Key #2', 'Thử nhanh'].every((name) =>"
                            " document.querySelector('ul[aria-label=\"Key nhanh\"]')?.innerText.includes(name))"));
        d.screenshot("03-home");

        // The machine's proxy on, then "Kết nối": the key's port, and the desktop settings point at it.
        d.click("switch", "Proxy toàn máy");
        EXPECT_TRUE(d.until("find('switch', 'Proxy toàn máy')?.getAttribute('aria-checked') === 'true'"));
        d.click("find('button', 'Kết nối', document.querySelector('main'))");
        if (!d.until("find('button', 'Ngắt', document.querySelector('main'))")) return finish();
        // The pill's address, not the upstream's (which is on loopback here as well).
        for (const auto& label : d.js("return [...document.querySelectorAll('button[aria-label^=\"Copy 127.0.0.1:\"]')]"
                                      ".map((b) => Number(b.getAttribute('aria-label').split(':').pop()));")) {
            const int candidate = label.get<int>();
            if (candidate != first.port() && candidate != second.port()) port = static_cast<std::uint16_t>(candidate);
        }
        if (port == 0) return finish();
        EXPECT_EQ(through_port(port, origin_ip), "127.0.0.3");
        // The keys are written one by one: wait for the last of them.
        for (int i = 0; i < 50 && (gsetting("org.gnome.system.proxy", "mode") != "'manual'" ||
                                   gsetting("org.gnome.system.proxy.http", "port") != std::to_string(port));
             ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'manual'");
        EXPECT_EQ(gsetting("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
        EXPECT_EQ(gsetting("org.gnome.system.proxy.http", "port"), std::to_string(port));
        d.screenshot("04-connected");
        std::fprintf(stderr, "step: 04-connected\n");

        // A new IP: the traffic now leaves through the other upstream.
        d.click("[...document.querySelectorAll('main button')].find((b) => nameOf(b) === 'Đổi IP' && !b.disabled) ?? null");
        EXPECT_TRUE(d.shows("Đã đổi IP", 30s));
        for (int i = 0; i < 100 && through_port(port, origin_ip) != "127.0.0.4"; ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(through_port(port, origin_ip), "127.0.0.4");
        d.screenshot("05-new-ip");
        std::fprintf(stderr, "step: 05-new-ip\n");

        // The pill's copy: the native clipboard.
        d.click(fmt::format("[...document.querySelectorAll('button')].filter((b) => shown(b) && nameOf(b) === 'Copy 127.0.0.1:{}').pop() ?? null", port));
        for (int i = 0; i < 50 && clipboard() != fmt::format("127.0.0.1:{}", port); ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(clipboard(), fmt::format("127.0.0.1:{}", port));

        // Top-up: the page's own clipboard, and the QR that cannot load here (policy violations
        // from now on are recorded).
        d.js("window.__qmViolations = []; document.addEventListener('securitypolicyviolation',"
             " (e) => window.__qmViolations.push(e.violatedDirective + ' ' + e.blockedURI)); return 0;");
        d.click("button", "Nạp tiền");
        d.click("button", "50.000đ");
        EXPECT_TRUE(d.shows("Không tải được QR. Chuyển khoản theo thông tin bên dưới.", 30s));
        d.click("button", "Copy số tài khoản");
        for (int i = 0; i < 50 && clipboard() != bank_account; ++i) std::this_thread::sleep_for(100ms);
        EXPECT_EQ(clipboard(), bank_account);
        EXPECT_EQ(d.js("return window.__qmViolations;"), Json::array());
        d.screenshot("06-top-up");
        std::fprintf(stderr, "step: 06-top-up\n");

        // Settings: the light theme, page and window; closing no longer keeps it in the tray.
        d.click("button", "Cài đặt");
        d.click("radio", "Sáng");
        EXPECT_TRUE(d.until("!document.documentElement.classList.contains('dark')"));
        auto background = on_main([&] {
            GdkRGBA rgba{};
            webkit_web_view_get_background_color(found.view, &rgba);
            return rgba.red + rgba.green + rgba.blue;
        });
        EXPECT_GT(background, 2.5) << "the window background stays dark";
        d.click("switch", "Đóng vẫn chạy dưới khay");
        EXPECT_TRUE(d.until("find('switch', 'Đóng vẫn chạy dưới khay')?.getAttribute('aria-checked') === 'false'"));
        d.screenshot("07-settings-light");
        std::fprintf(stderr, "step: 07-settings-light\n");

        // Log out from the account row: the port closes and the desktop proxy is the user's again.
        d.click("[...document.querySelectorAll('main button')].find((b) => nameOf(b) === 'Đăng xuất') ?? null");
        d.click("[...document.querySelectorAll('[role=dialog] button')].find((b) => nameOf(b) === 'Đăng xuất') ?? null");
        EXPECT_TRUE(d.until("find('heading', 'Đăng nhập')"));
        for (int i = 0; i < 50 && listening(port); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(listening(port));
        EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), user_mode);
        d.screenshot("08-signed-out");
        std::fprintf(stderr, "step: 08-signed-out\n");

        // Closed as its close button would.
        std::fprintf(stderr, "step: closing\n");
        finish();
    });

    const char* argv0 = "quillmark";
    char* argv[] = {const_cast<char*>(argv0), nullptr};
    const int code = qm::app::run(1, argv);
    driver.join();
    EXPECT_EQ(code, 0);
    if (port != 0) {
        EXPECT_FALSE(listening(port));
    }
}

} // namespace

// The program starts itself again as its own guardian (and in recover mode): this binary is the
// program then, as main.cpp would be.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--qm-guardian" || arg == "--qm-recover") return qm::app::entry_main(argc, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
