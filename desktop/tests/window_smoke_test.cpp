// The real window under Xvfb: the embedded page in WebKitGTK, the bridge both ways, the policy and
// the navigation guard. Independent of what the page shows: everything is driven by script run
// in the page. Writes a screenshot of the window next to the test binary.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <sstream>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <thread>
#include <webkit2/webkit2.h>

#include "app/app_context.hpp"
#include "app/app_core.hpp"
#include "app/window_ops.hpp"
#include "assets/embedded_assets.hpp"
#include "config/app_config.hpp"
#include "peers/child_process.hpp"
#include "peers/origin_server.hpp"
#include "platform/clipboard.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/window_fit.hpp"
#include "sysproxy/gsettings_store.hpp"
#include "util/file.hpp"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The result of one script call: ok with the promise's value as JSON, or the error message WebKit
// reported.
struct Outcome {
    bool ok = false;
    Json value;
    std::string error;
};

// Records every policy violation of the page, from before its first script.
constexpr const char* kViolationRecorder = R"js(
window.__violations = [];
document.addEventListener('securitypolicyviolation',
  (e) => window.__violations.push({ directive: e.violatedDirective, blocked: e.blockedURI }));
)js";

// The nasty string: quotes, backslash, a closing script tag, line separators, template syntax.
const std::string kNasty = "q\"'\\</script>\u2028\u2029${x}`ế😀";

// Polls `done` while pumping the default GLib main context without blocking, so WebKit signals,
// script callbacks and X events are handled on this thread. It sleeps 5 ms between rounds. It
// returns false once `limit` has passed with `done` still false; the default limit is 60 s.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Handles every pending event before the next check.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// This process's child processes (WebKit's web and network processes, or their sandbox).
std::set<int> child_processes() {
    std::set<int> children;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (int pid = 0; in >> pid;)
            children.insert(pid);
    }
    return children;
}

void settle(std::chrono::milliseconds time) {
    // The condition is never true, so the call always runs the main loop for the whole `time`.
    wait_until([] { return false; }, time);
}

// The window's size once the X server has applied the last request (or the limit passed): a
// fixed pause is too short on a loaded machine.
std::pair<int, int> size_when(GtkWindow* window, int width, int height) {
    int w = 0, h = 0;
    // Gives up after 3 s and returns whatever size the window has then, so a failing comparison
    // shows the real size.
    wait_until(
        [&] {
            gtk_window_get_size(window, &w, &h);
            return w == width && h == height;
        },
        3s);
    return {w, h};
}

// The screen's top-level X windows as another program sees their stacking, topmost first.
std::vector<std::string> stacking() {
    auto listed = qm::testing::run_command({"xwininfo", "-root", "-children"});
    EXPECT_EQ(listed.exit_code, 0) << "xwininfo";
    std::vector<std::string> ids;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        // Only lines whose first word starts with "0x" carry a window id. Header and summary lines
        // are skipped.
        if (std::string id; words >> id && id.starts_with("0x")) ids.push_back(id);
    }
    return ids;
}

// Whether `upper` is stacked above `lower`.
bool above(const std::string& upper, const std::string& lower) {
    const auto order = stacking();
    const auto up = std::ranges::find(order, upper), down = std::ranges::find(order, lower);
    EXPECT_TRUE(up != order.end() && down != order.end()) << upper << " or " << lower << " not found";
    // Position in the list is stacking order, so the earlier iterator is the higher window. An id
    // that is missing is reported as a failure.
    return up < down;
}

// The X window shown with this exact title, in xwininfo's spelling; empty when there is none.
std::string x_window_titled(const std::string& title) {
    // The title is anchored with ^ and $ so only an exact match is found. --sync makes xdotool
    // wait until such a window exists.
    auto found = qm::testing::run_command(
        {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
    EXPECT_EQ(found.exit_code, 0) << "no window shows " << title;
    // xdotool prints the id in decimal. It is rewritten as 0x-prefixed hex to match the ids that
    // xwininfo lists.
    return found.exit_code == 0 ? fmt::format("{:#x}", std::stoul(found.output)) : "";
}

// The state hints a window manager reads from the window.
std::string window_manager_states(const std::string& id) {
    return qm::testing::run_command({"xprop", "-id", id, "_NET_WM_STATE"}).output;
}

// All tests share one window, built once for the suite inside a private temporary folder. XDG
// folders and an in-memory settings back end keep the user's files and desktop settings untouched.
// Tests that need another configuration build their own shell alongside it. State such as
// visibility, theme and recorded violations carries from one test to the next on the shared
// window.
class Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps runs that happen at the same time from sharing a
        // folder.
        folder = fs::temp_directory_path() / ("qm-window-" + std::to_string(getpid()));
        fs::create_directories(folder / "runtime");
        // XDG_RUNTIME_DIR is expected to be private to its owner, which owner_all gives.
        fs::permissions(folder / "runtime", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
        setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
        // The start-up the command test runs touches autostart entries: never the user's.
        setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        // Desktop settings the tests change stay in this process.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        // A host that forbids namespaces cannot run the web process sandboxed.
        if (std::system("bwrap --unshare-all --die-with-parent --bind / / true 2>/dev/null") != 0) {
            std::puts("note: no user namespaces here, the web process runs unsandboxed");
            setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        }
        // gtk_init_check returns false when there is no display, instead of ending the process.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
        shell = open_window(folder / "data");
    }

    // Builds a sandboxed shell from the app's config and embedded assets, with storage under
    // `data`, adds the violation recorder, loads the page and waits for it. It returns nullptr
    // only when the shell cannot be built. A failed load is reported but still returns the window.
    static std::unique_ptr<GtkShell> open_window(const fs::path& data) {
        auto built = GtkShell::create({
            .config = config::app_config(),
            .assets = assets::embedded_assets(),
            .data_dir = data,
            .developer_tools = false,
            .sandbox = true,
            .icon_png = app::window_icon_png(),
        });
        EXPECT_TRUE(built) << (built ? "" : built.error().message);
        if (!built) return nullptr;
        auto* view = (*built)->web_view();
        auto* content = webkit_web_view_get_user_content_manager(view);
        g_autoptr(WebKitUserScript) recorder =
            webkit_user_script_new(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        // Added before the load so it runs at document start in the top frame, ahead of any page
        // script.
        webkit_user_content_manager_add_script(content, recorder);
        // A renderer that dies or a load that fails ends the wait with its reason.
        static std::string trouble;
        trouble.clear();
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer) {
                             trouble = "the web process ended, reason " + std::to_string(reason);
                         }),
                         nullptr);
        g_signal_connect(view, "load-failed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                        gpointer) -> gboolean {
                             trouble = std::string("loading ") + uri + " failed: " + error->message;
                             // Returning FALSE lets the other handlers of load-failed run as well.
                             return FALSE;
                         }),
                         nullptr);
        webkit_web_view_load_uri(view, "qm://app/index.html");
        // Ends on reported trouble, or when loading has stopped at full progress.
        bool loaded = wait_until([view] {
            return !trouble.empty() || (!webkit_web_view_is_loading(view) &&
                                        webkit_web_view_get_estimated_load_progress(view) == 1.0);
        });
        EXPECT_TRUE(loaded && trouble.empty())
            << "the page did not load: " << (trouble.empty() ? "no answer" : trouble)
            << ", progress " << webkit_web_view_get_estimated_load_progress(view);
        return std::move(*built);
    }

    static void TearDownTestSuite() {
        // The shared window is destroyed first. The loop then runs briefly so its teardown is
        // handled before the folder is deleted.
        shell.reset();
        settle(100ms);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Runs `body` as an async function in the page and waits for its promise.
    static Outcome run_js(GtkShell& window, const std::string& body) {
        // Call lives on this stack frame and is passed to the callback by pointer, so this
        // function must not return before the callback has run.
        struct Call {
            bool done = false;
            Outcome outcome;
        } call;
        webkit_web_view_call_async_javascript_function(
            window.web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* call = static_cast<Call*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(view), result, &error);
                if (error) {
                    call->outcome.error = error->message;
                    g_error_free(error);
                } else {
                    call->outcome.ok = true;
                    g_autofree char* json = jsc_value_to_json(value, 0);
                    // A value with no JSON text leaves `value` null.
                    if (json) call->outcome.value = *parse_json(json);
                    g_object_unref(value);
                }
                call->done = true;
            },
            &call);
        EXPECT_TRUE(wait_until([&] { return call.done; })) << body;
        // Keep the callback's target alive if it never came.
        if (!call.done) std::abort();
        return call.outcome;
    }
    static Outcome run_js(const std::string& body) { return run_js(*shell, body); }

    // Runs on the shared window and expects success. On failure it returns the outcome's null
    // value.
    static Json js(const std::string& body) {
        auto outcome = run_js(body);
        EXPECT_TRUE(outcome.ok) << body << ": " << outcome.error;
        return outcome.value;
    }

    static inline fs::path folder;
    static inline std::unique_ptr<GtkShell> shell;
};

// The shared window starts hidden. Once shown it is 1100×720, centred on the primary monitor
// within 2 pixels. A request for 600×400 ends at 1000×680, and 1100×720 is restored so later tests
// start from it.
TEST_F(Window, IsCreatedHiddenAndShowsCentredAtItsSize) {
    ASSERT_TRUE(shell);
    GtkWindow* window = shell->window();
    EXPECT_FALSE(shell->visible());
    EXPECT_STREQ(gtk_window_get_title(window), "Quillmark");
    shell->show();
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    auto [width, height] = size_when(window, 1100, 720);
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    EXPECT_EQ(width, 1100);
    EXPECT_EQ(height, 720);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    EXPECT_NEAR(x, screen.x + (screen.width - width) / 2, 2);
    EXPECT_NEAR(y, screen.y + (screen.height - height) / 2, 2);

    auto area = shell->work_area();
    ASSERT_TRUE(area);
    // With no panels on this screen, the work area spans the monitor's whole width.
    EXPECT_EQ(area->width, std::uint32_t(screen.width));
    EXPECT_EQ(area->scale, 1.0);
    auto sizes = shell->window_sizes();
    ASSERT_TRUE(sizes);
    EXPECT_EQ(sizes->inner_width, 1100u);
    // The outer height may include a frame, so only a lower bound of 720 is fixed.
    EXPECT_GE(sizes->outer_height, 720u);

    // 1000×680 is the smallest the window accepts.
    gtk_window_resize(window, 600, 400); // below the minimum size
    EXPECT_EQ(size_when(window, 1000, 680), std::pair(1000, 680));
    gtk_window_resize(window, 1100, 720);
    EXPECT_EQ(size_when(window, 1100, 720), std::pair(1100, 720));
}

// A CSP meta tag governs only what follows it, so the policy tag must be the first child of head.
// Its content must equal the policy stored with index.html. All stylesheets must load, and the
// three bridge functions must be present.
TEST_F(Window, PageLoadsFromTheEmbeddedSetUnderThePolicy) {
    ASSERT_TRUE(shell);
    EXPECT_STREQ(webkit_web_view_get_uri(shell->web_view()), "qm://app/index.html");
    const auto* page = assets::find_file(assets::embedded_assets(), "/index.html");
    auto state = js(R"js(
        const meta = document.head.firstElementChild;
        const links = [...document.querySelectorAll('link[rel=stylesheet]')];
        return {
          origin: location.origin,
          secure: window.isSecureContext,
          metaFirst: meta.tagName === 'META' && meta.httpEquiv === 'Content-Security-Policy',
          policy: meta.content,
          stylesheets: links.every((link) => link.sheet !== null && link.sheet.cssRules.length > 0),
          bridge: ['invoke', 'listen', 'restart'].every((f) => typeof window.__QM__[f] === 'function'),
          violations: window.__violations,
        };)js");
    EXPECT_EQ(state["origin"], "qm://app");
    EXPECT_EQ(state["secure"], true);
    EXPECT_EQ(state["metaFirst"], true);
    EXPECT_EQ(state["policy"], std::string(page->policy));
    EXPECT_EQ(state["stylesheets"], true) << "a stylesheet was refused";
    EXPECT_EQ(state["bridge"], true);
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(
        webkit_web_view_get_settings(shell->web_view())));
    // The page's own scripts, its inline theme script included, ran without a violation.
    EXPECT_EQ(state["violations"], Json::array());
}

// Commands bound in C++ answer the page's invoke. resolve returns the value and reject becomes the
// thrown value. An unknown command throws a string naming it.
TEST_F(Window, InvokeRoundTripsResultsAndErrorValues) {
    ASSERT_TRUE(shell);
    shell->bind("test_echo", [](const Json& args, Reply reply) { reply.resolve(args); });
    shell->bind("test_async", [](const Json& args, Reply reply) {
        // The reply comes from a detached thread 20 ms later, so a Reply may be settled off the
        // main thread. Promise.all keeps the three answers in call order.
        std::thread([args, reply] {
            std::this_thread::sleep_for(20ms);
            reply.resolve(Json{{"doubled", args.value("n", 0) * 2}});
        }).detach();
    });
    shell->bind("test_fail", [](const Json&, Reply reply) {
        reply.reject(Json{{"kind", "validation"}, {"message", "Liên kết không hợp lệ."}});
    });
    // kNasty goes into the script as JSON text and must come back unchanged through the bridge in
    // both directions.
    auto result = js(R"js(
        const nasty = )js" +
                     dump_json(Json(kNasty)) + R"js(;
        const echo = await window.__QM__.invoke('test_echo', { s: nasty, list: [1, null, true] });
        const later = await Promise.all([1, 2, 3].map((n) => window.__QM__.invoke('test_async', { n })));
        const caught = async (p) => { try { await p; return 'resolved'; } catch (e) { return e; } };
        return {
          echo, later,
          failed: await caught(window.__QM__.invoke('test_fail', {})),
          unknown: await caught(window.__QM__.invoke('test_none', {})),
          refused: await window.webkit.messageHandlers.qm.postMessage({ op: 'window.close' }),
        };)js");
    EXPECT_EQ(result["echo"], (Json{{"s", kNasty}, {"list", {1, nullptr, true}}}));
    EXPECT_EQ(result["later"],
              (Json::array({{{"doubled", 2}}, {{"doubled", 4}}, {{"doubled", 6}}})));
    EXPECT_EQ(result["failed"],
              (Json{{"kind", "validation"}, {"message", "Liên kết không hợp lệ."}}));
    EXPECT_EQ(result["unknown"], "Command test_none not found");
    // A message posted straight to the handler with an operation outside the allowed set is
    // answered with ok false instead of being carried out.
    EXPECT_EQ(result["refused"],
              (Json{{"ok", false}, {"error", "operation not allowed: window.close"}}));
}

TEST_F(Window, EventsReachListenersAsDataUntilUnlistened) {
    ASSERT_TRUE(shell);
    js(R"js(
        window.__got = [];
        window.__stop = await window.__QM__.listen('test-event', (p) => window.__got.push(p));
        await window.__QM__.listen('test-done', () => window.__got.push('done'));
        return true;)js");
    // raw holds 4 bytes: "a", the invalid byte 0xFF, a NUL and "b".
    Json payload{{"keyId", 7}, {"note", kNasty}, {"raw", std::string("a\xff\0b", 4)}};
    // Emitted from another thread, which is joined before the wait.
    std::thread([&] { shell->emit("test-event", payload); }).join();
    ASSERT_TRUE(wait_until([&] { return js("return window.__got.length;") == 1; }));
    // U+FFFD is three bytes in UTF-8, so the 4-byte string becomes 6 bytes, with the NUL still in
    // place.
    payload["raw"] = std::string("a\uFFFD\0b", 6); // invalid UTF-8 arrives replaced, NUL intact
    EXPECT_EQ(js("return window.__got[0];"), payload);

    // After unlisten, only test-done should be recorded. Because events arrive in order, finding
    // it at index 1 shows the second test-event was dropped rather than delayed.
    js("await window.__stop(); return true;");
    shell->emit("test-event", payload);
    shell->emit("test-done", nullptr); // events keep their order: this one comes last
    ASSERT_TRUE(wait_until([&] { return js("return window.__got.length;") == 2; }));
    EXPECT_EQ(js("return window.__got[1];"), "done");
}

// A script element added at run time never runs. eval throws EvalError, and fetch rejects with
// TypeError even for the page's own origin.
TEST_F(Window, PolicyBlocksOtherInlineScriptsEvalAndConnections) {
    ASSERT_TRUE(shell);
    auto result = js(R"js(
        const script = document.createElement('script');
        script.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(script);
        let evaluated = 'ran';
        try { eval('1'); } catch (e) { evaluated = e.name; }
        let fetched = 'fetched';
        try { await fetch('/index.html'); } catch (e) { fetched = e.name; }
        for (let i = 0; i < 100 && !window.__violations.some((v) => v.directive.startsWith('script-src')); i++)
          await new Promise((r) => setTimeout(r, 20));
        return { ran: window.__inlineRan === true, evaluated, fetched,
                 violations: window.__violations.map((v) => v.directive) };)js");
    EXPECT_EQ(result["ran"], false);
    EXPECT_EQ(result["evaluated"], "EvalError");
    EXPECT_EQ(result["fetched"], "TypeError"); // not even the page's own origin
    std::vector<std::string> violations = result["violations"];
    EXPECT_TRUE(
        std::ranges::any_of(violations, [](auto& v) { return v.starts_with("script-src"); }));
    EXPECT_TRUE(std::ranges::any_of(violations, [](auto& v) { return v == "connect-src"; }));
    // Empties the recorded list so later tests start with no violations.
    js("window.__violations.length = 0; return true;");
}

TEST_F(Window, NavigationAwayFromOurPageIsRefused) {
    ASSERT_TRUE(shell);
    // Each target is set through location.href. 500 ms later, both the URI and a marker on window
    // are unchanged, so no new document replaced the page.
    for (const char* target : {"https://example.com/", "file:///etc/hostname", "about:blank"}) {
        js(std::string("window.__marker = 'still here'; location.href = '") + target +
           "'; return true;");
        settle(500ms);
        EXPECT_STREQ(webkit_web_view_get_uri(shell->web_view()), "qm://app/index.html") << target;
        EXPECT_EQ(js("return window.__marker;"), "still here") << target;
    }
    // window.open returns null, so no second window was opened.
    EXPECT_EQ(js("return window.open('https://example.com/') === null;"), true);
}

TEST_F(Window, RestartGoesToTheRestartHandler) {
    ASSERT_TRUE(shell);
    int restarts = 0;
    // The handler counts into a local that the test owns.
    shell->on_restart_request([&] { ++restarts; });
    EXPECT_EQ(js("return await window.__QM__.restart();"), nullptr);
    ASSERT_TRUE(wait_until([&] { return restarts == 1; }));
    // Reset so a later restart does not write to `restarts` after this test has returned.
    shell->on_restart_request(nullptr);
}

TEST_F(Window, NothingThrownUnwindsIntoTheToolkit) {
    ASSERT_TRUE(shell);
    bool later_work_ran = false;
    // A dispatched task that throws does not stop the task queued after it.
    shell->dispatch([] { throw std::runtime_error("posted work failed"); });
    shell->dispatch([&] { later_work_ran = true; });
    EXPECT_TRUE(wait_until([&] { return later_work_ran; }));

    bool asked = false;
    // A close handler that throws still gets asked, and the window stays shown with the page still
    // responding.
    shell->on_close_request([&]() -> bool {
        asked = true;
        throw std::runtime_error("close handler failed");
    });
    shell->show();
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->window())); }));
    gtk_window_close(shell->window());
    ASSERT_TRUE(wait_until([&] { return asked; }));
    settle(50ms);
    // Reset before the checks so later closes do not run a handler that writes to this test's
    // local.
    shell->on_close_request(nullptr);
    EXPECT_TRUE(shell->visible()) << "a failed close handler leaves the window as it is";
    EXPECT_EQ(js("return 'alive';"), "alive");
}

TEST_F(Window, LocalStorageOutlivesTheWindow) {
    const auto data = folder / "storage";
    // The children that existed before the first window. The wait below ends once every current
    // child was already in this set.
    const auto before = child_processes();
    {
        auto first = open_window(data);
        ASSERT_TRUE(first);
        auto set = run_js(*first, "localStorage.setItem('qm-theme', 'light'); return true;");
        ASSERT_TRUE(set.ok) << set.error;
    }
    // As at a restart, the next window opens once the first one's WebKit processes have gone: a
    // second network process on the same storage folder while the first is still ending waits
    // for it, and on a loaded machine that outlasted the page-load limit.
    EXPECT_TRUE(wait_until([&] {
        const auto now = child_processes();
        return std::includes(before.begin(), before.end(), now.begin(), now.end());
    })) << "the first window's processes did not end";
    auto second = open_window(data);
    ASSERT_TRUE(second);
    auto read = run_js(*second, "return localStorage.getItem('qm-theme');");
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.value, "light");
    // Storage lives under data/webview.
    EXPECT_TRUE(fs::exists(data / "webview")) << "web storage is kept in the data folder";
}

TEST_F(Window, ThemeSetsTheBackgroundBehindThePage) {
    ASSERT_TRUE(shell);
    auto background = [&] {
        GdkRGBA colour{};
        webkit_web_view_get_background_color(shell->web_view(), &colour);
        // Each channel is scaled from 0–1 to 0–255 and rounded. For example, 0.9333 × 255 + 0.5
        // truncates to 238, which is 0xEE.
        return std::tuple(int(colour.red * 255 + 0.5), int(colour.green * 255 + 0.5),
                          int(colour.blue * 255 + 0.5));
    };
    // Light gives the background (0xEE, 0xF0, 0xF4) and dark gives (0x0D, 0x0E, 0x11). The test
    // ends back on system for the tests that follow.
    app::apply_window_theme(*shell, "light");
    EXPECT_EQ(shell->effective_theme(), Theme::Light);
    EXPECT_EQ(background(), std::tuple(0xEE, 0xF0, 0xF4));
    app::apply_window_theme(*shell, "dark");
    EXPECT_EQ(shell->effective_theme(), Theme::Dark);
    EXPECT_EQ(background(), std::tuple(0x0D, 0x0E, 0x11));
    app::apply_window_theme(*shell, "system");
    EXPECT_TRUE(shell->set_theme(Theme::System));
}

// In system mode the page's prefers-color-scheme and the native background follow GNOME's colour
// scheme, also when it changes while the window is open.
TEST_F(Window, SystemThemeFollowsTheDesktopColourScheme) {
    ASSERT_TRUE(shell);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    g_autoptr(GSettingsSchema) schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
               : nullptr;
    // Skips on hosts whose settings schemas lack GNOME's color-scheme key.
    if (!schema || !g_settings_schema_has_key(schema, "color-scheme"))
        GTEST_SKIP() << "no GNOME interface settings here";
    // Written where the window's own settings object lives: GLib's settings back end is not
    // thread-safe.
    auto set_scheme = [](const char* value) {
        run_on_settings_thread([value] {
            g_autoptr(GSettings) desktop = g_settings_new("org.gnome.desktop.interface");
            if (value)
                g_settings_set_string(desktop, "color-scheme", value);
            else
                g_settings_reset(desktop, "color-scheme");
            // Flushes the write before the page is asked again.
            g_settings_sync();
        });
    };
    auto page_dark = [] {
        return js("return matchMedia('(prefers-color-scheme: dark)').matches;") == true;
    };
    auto background_red = [&] {
        GdkRGBA colour{};
        webkit_web_view_get_background_color(shell->web_view(), &colour);
        return int(colour.red * 255 + 0.5);
    };

    set_scheme("prefer-dark");
    // The window is forced light first, so the switch to system is a visible change from light to
    // dark.
    app::apply_window_theme(*shell, "light");
    EXPECT_TRUE(wait_until([&] { return !page_dark(); }));
    app::apply_window_theme(*shell, "system");
    EXPECT_EQ(shell->effective_theme(), Theme::Dark);
    EXPECT_TRUE(wait_until(page_dark)) << "the page paints light on a dark desktop";
    EXPECT_EQ(background_red(), 0x0D);

    set_scheme("default");
    EXPECT_TRUE(wait_until([&] { return !page_dark(); })) << "a change while open is missed";
    EXPECT_EQ(shell->effective_theme(), Theme::Light);
    EXPECT_EQ(background_red(), 0xEE);

    // A forced theme is left alone by the desktop's changes.
    app::apply_window_theme(*shell, "light");
    set_scheme("prefer-dark");
    // Gives a wrongly followed change 200 ms to show before the checks.
    settle(200ms);
    EXPECT_FALSE(page_dark());
    EXPECT_EQ(background_red(), 0xEE);
    // Resets the key so the suite leaves the desktop scheme at its default.
    set_scheme(nullptr);
    app::apply_window_theme(*shell, "system");
}

// What the window table says the window is, the window is: not full screen, maximized, on every
// workspace or see-through, and its view takes dropped files.
TEST_F(Window, WindowStatesAreApplied) {
    // The shared window is not full screen, maximized or sticky, uses no RGBA visual, and its view
    // accepts drops. The opposite table yields an RGBA visual, no drop target and a full-screen
    // state.
    ASSERT_TRUE(shell);
    shell->show();
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->window())); }));
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(shell->window()));
    const auto state = gdk_window_get_state(surface);
    EXPECT_FALSE(state & GDK_WINDOW_STATE_FULLSCREEN);
    EXPECT_FALSE(state & GDK_WINDOW_STATE_MAXIMIZED);
    EXPECT_FALSE(state & GDK_WINDOW_STATE_STICKY);
    EXPECT_NE(gtk_widget_get_visual(GTK_WIDGET(shell->window())),
              gdk_screen_get_rgba_visual(gdk_screen_get_default()));
    EXPECT_NE(gtk_drag_dest_get_target_list(GTK_WIDGET(shell->web_view())), nullptr);

    // The same shell with the opposite table.
    config::AppConfig other = config::app_config();
    other.window.fullscreen = other.window.transparent = other.window.on_all_workspaces = true;
    other.window.file_drop = false;
    auto built = GtkShell::create({
        .config = other,
        .assets = assets::embedded_assets(),
        .data_dir = folder / "states",
        .sandbox = true,
    });
    ASSERT_TRUE(built) << built.error().message;
    GtkWidget* window = GTK_WIDGET((*built)->window());
    EXPECT_EQ(gtk_widget_get_visual(window), gdk_screen_get_rgba_visual(gdk_screen_get_default()));
    EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET((*built)->web_view())), nullptr);
    (*built)->show();
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(window); }));
    // Full screen is only requested, so the state is waited for rather than read at once.
    EXPECT_TRUE(wait_until([&] {
        return (gdk_window_get_state(gtk_widget_get_window(window)) &
                GDK_WINDOW_STATE_FULLSCREEN) != 0;
    })) << "no window manager honoured the request";
}

// A development build may show the development server's page instead of the embedded one; that
// page, then, reaches the bridge.
TEST_F(Window, DevelopmentPageReachesTheBridge) {
    // Every request to this local server gets the same small page.
    qm::testing::OriginServer server("127.0.0.1", [](const qm::testing::OriginRequest&) {
        qm::testing::OriginResponse page;
        page.content_type = "text/html; charset=utf-8";
        page.body = "<!doctype html><title>dev</title><p>development page</p>";
        return page;
    });
    config::AppConfig config = config::app_config();
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    config.dev_origin = origin;
    // With development_page set and dev_origin pointing at the server, the shell loads that origin
    // instead of the embedded page.
    auto built = GtkShell::create({
        .config = config,
        .assets = assets::embedded_assets(),
        .data_dir = folder / "dev",
        .sandbox = true,
        .development_page = true,
    });
    ASSERT_TRUE(built) << built.error().message;
    GtkShell& dev = **built;
    auto* view = dev.web_view();
    ASSERT_TRUE(wait_until([view] {
        return !webkit_web_view_is_loading(view) &&
               webkit_web_view_get_estimated_load_progress(view) == 1.0;
    }));
    // The page is the origin's root, with a trailing slash.
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), origin + "/");
    dev.bind("test_echo", [](const Json& args, Reply reply) { reply.resolve(args); });
    auto echoed = run_js(dev, "return await window.__QM__.invoke('test_echo', { n: 7 });");
    ASSERT_TRUE(echoed.ok) << echoed.error;
    EXPECT_EQ(echoed.value, (Json{{"n", 7}}));
}

// Without a handler that allows it, closing only hides the shared window, which is then shown
// again for later tests. A handler returning true lets the second window go, after which window()
// returns null.
TEST_F(Window, CloseHidesUnlessAllowedThenTheWindowGoes) {
    ASSERT_TRUE(shell);
    shell->show();
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->window())); }));
    gtk_window_close(shell->window());
    ASSERT_TRUE(wait_until([&] { return !shell->visible(); }));
    EXPECT_NE(shell->window(), nullptr); // only hidden
    shell->show();

    auto other = open_window(folder / "closing");
    ASSERT_TRUE(other);
    other->on_close_request([] { return true; });
    other->show();
    gtk_window_close(other->window());
    ASSERT_TRUE(wait_until([&] { return other->window() == nullptr; }));
    EXPECT_FALSE(other->visible());
}

// Kept below, the window does not cover another program's window that came first, however it is
// shown; let go, it is stacked as usual. The screen has no window manager: the window lowers
// itself, and leaves the hint for a manager.
TEST_F(Window, KeptBelowItLeavesAnotherProgramsWindowOnTop) {
    // The prompt is started first, so it exists on screen before the shell's window is shown.
    qm::testing::ChildProcess prompt({{"xmessage", "-name", "qm-test-prompt", "Answer me"}, {}, {}, {}});
    const std::string other = x_window_titled("qm-test-prompt");
    ASSERT_FALSE(other.empty());

    config::AppConfig config = config::app_config();
    config.window.title = "Quillmark kept below";
    auto built = GtkShell::create({
        .config = config,
        .assets = assets::embedded_assets(),
        .data_dir = folder / "below",
        .sandbox = true,
    });
    ASSERT_TRUE(built) << built.error().message;
    GtkShell& below = **built;
    GtkWidget* window = GTK_WIDGET(below.window());
    auto show = [&] {
        below.show();
        ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(window); }));
        // Makes the X server handle every request before xwininfo reads the stacking.
        gdk_display_sync(gdk_display_get_default());
    };

    // Set before the window is shown, so it is kept below from the first mapping.
    below.keep_below(true);
    show();
    const std::string ours = x_window_titled("Quillmark kept below");
    EXPECT_TRUE(above(other, ours)) << "shown after it, while kept below";
    EXPECT_NE(window_manager_states(ours).find("_NET_WM_STATE_BELOW"), std::string::npos);

    // Hidden before the flag is cleared, so the next show starts a new mapping.
    below.hide();
    below.keep_below(false);
    show();
    EXPECT_TRUE(above(ours, other)) << "shown again once let go";
    EXPECT_EQ(window_manager_states(ours).find("_NET_WM_STATE_BELOW"), std::string::npos);

    // Set while the window is mapped: it must move below the prompt without being shown again.
    below.keep_below(true);
    gdk_display_sync(gdk_display_get_default());
    EXPECT_TRUE(above(other, ours)) << "kept below while shown";
}

// Also run alone on a short screen, where the window must shrink into the work area.
TEST_F(Window, FitsIntoTheWorkArea) {
    auto fitted = open_window(folder / "fit");
    ASSERT_TRUE(fitted);
    auto area = fitted->work_area();
    auto sizes = fitted->window_sizes();
    ASSERT_TRUE(area && sizes);
    // Plans against a minimum of 1000×680. The plan has a size only when 1100×720 does not fit the
    // work area. In that case the shown window must match the planned size and place exactly;
    // otherwise it keeps 1100×720.
    const auto plan = plan_window_fit(*area, *sizes, {1000, 680});
    app::fit_window_to_work_area(*fitted);
    fitted->show();
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(fitted->window())); }));
    const auto [width, height] =
        plan.size ? size_when(fitted->window(), int(plan.size->width), int(plan.size->height))
                  : size_when(fitted->window(), 1100, 720);
    int x = 0, y = 0;
    gtk_window_get_position(fitted->window(), &x, &y);
    if (plan.size) {
        EXPECT_EQ(width, int(plan.size->width));
        EXPECT_EQ(height, int(plan.size->height));
        EXPECT_EQ(x, plan.position->first);
        EXPECT_EQ(y, plan.position->second);
        std::printf("fitted to %dx%d at %d,%d\n", width, height, x, y);
    } else {
        EXPECT_EQ(width, 1100);
        EXPECT_EQ(height, 720);
    }
}

// Last: a picture of the window as it is on screen, kept as a test artifact.
TEST_F(Window, TheCommandTableAnswersThroughTheRealBridge) {
    ASSERT_TRUE(shell);
    // build_app_core binds the application's commands on the shared window, with data and logs
    // kept in the suite folder.
    auto core = app::build_app_core(*shell, {folder / "data", folder / "logs"});
    ASSERT_TRUE(core) << core.error().message;
    auto result = js(R"js(
        const caught = async (p) => { try { await p; return 'resolved'; } catch (e) { return e; } };
        return {
          info: await window.__QM__.invoke('app_info', {}),
          misspelt: await caught(window.__QM__.invoke('App_info', {})),
          mistyped: await caught(window.__QM__.invoke('key_status', { keyId: '5' })),
          refused: await caught(window.__QM__.invoke('open_external', { url: 'http://quillmark.vn/' })),
          settings: await window.__QM__.invoke('save_settings', { patch: { closeToTray: false } }),
        };)js");
    core->shut_down();
    EXPECT_EQ(result["info"]["os"], QM_PLATFORM_NAME);
    EXPECT_EQ(result["info"]["loggedIn"], false);
    EXPECT_EQ(result["info"]["justUpdated"], nullptr);
    // Command names are matched exactly, so "App_info" is not found.
    EXPECT_EQ(result["misspelt"], "Command App_info not found");
    // Arguments are type-checked, and the message names both the field and the command.
    EXPECT_EQ(result["mistyped"], "invalid args `keyId` for command `key_status`: invalid type: "
                                  "string \"5\", expected i64");
    // A plain HTTP link is refused with a validation error whose status, retryAfter and code
    // members are present but null.
    EXPECT_EQ(result["refused"], (Json{{"kind", "validation"},
                                       {"message", "Liên kết không được phép."},
                                       {"status", nullptr},
                                       {"retryAfter", nullptr},
                                       {"code", nullptr}}));
    EXPECT_EQ(result["settings"]["closeToTray"], false);
}

TEST_F(Window, CopiedTextIsReadByAnotherProgram) {
    auto clipboard = platform::make_gtk_clipboard();
    const std::string text = "socks5://127.0.0.1:21001 — Tải về";
    ASSERT_TRUE(clipboard->write_text(text));
    // xclip asks us for the text: the main loop must run while it waits.
    const auto out = folder / "xclip.out";
    // xclip writes what it received to the out file.
    qm::testing::ChildProcess xclip({{"xclip", "-o", "-selection", "clipboard"}, {}, out, {}});
    // A child that never exits fails the wait after 60 s.
    EXPECT_TRUE(wait_until([&] { return !xclip.running(); }));
    EXPECT_EQ(read_file(out).value_or("<none>"), text);
}

TEST_F(Window, ZScreenshotIsWritten) {
    ASSERT_TRUE(shell);
    shell->show();
    // Waits two animation frames so the page has painted, then another 700 ms before the capture.
    js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return "
       "true;");
    settle(700ms);
    GtkWidget* widget = GTK_WIDGET(shell->window());
    ASSERT_TRUE(gtk_widget_get_mapped(widget));
    int width = gtk_widget_get_allocated_width(widget);
    int height = gtk_widget_get_allocated_height(widget);
    // Captures the window's X surface at its allocated size, starting from its own origin.
    g_autoptr(GdkPixbuf) shot =
        gdk_pixbuf_get_from_window(gtk_widget_get_window(widget), 0, 0, width, height);
    ASSERT_NE(shot, nullptr);
    const auto path = fs::path(QM_TEST_ARTIFACTS) / "window-smoke.png";
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr))
        << (error ? error->message : "");
    // A file of 1000 bytes or less fails the test.
    EXPECT_GT(fs::file_size(path), 1000u);
    std::printf("screenshot: %s\n", path.c_str());
}

} // namespace
} // namespace qm::shell
