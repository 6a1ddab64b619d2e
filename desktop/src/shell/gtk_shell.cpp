/*
 * Builds and drives the program's one window on GTK 3 and WebKitGTK. create makes a web context
 * with its own data folders, serves the embedded page through a registered URI scheme, injects the
 * bridge script with a reply-capable message handler, then builds settings, view and window in
 * that order and loads the page. Page messages go to the Shell base through GtkShellAccess and are
 * answered as {ok, value} or {ok: false, error} envelopes; events go back as arguments to a small
 * script. Every toolkit pointer lives in Parts, whose address is the data of each signal handler,
 * so the destructor disconnects by that address before tearing down.
 */
#include "shell/gtk_shell.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "logging/logging.hpp"
#include "shell/bridge_script.hpp"
#include "shell/scheme_response.hpp"
#include "sysproxy/gsettings_store.hpp"

namespace qm::shell {

namespace {

// One logger for the shell, looked up once on first use and shared by every handler below.
spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("shell");
    return logger;
}
} // namespace

// GNOME's colour scheme, where its schema exists. The settings object lives on the settings
// thread like every other (GLib's back end is not thread-safe); the main loop gets the last value
// read there, and a change as a call on the main loop.
class DesktopColourScheme {
public:
    // Returns null when the schema or its color-scheme key is missing, so the theme then falls
    // back to GTK's theme name. The settings object, the first read and the signal hookup all
    // happen on the settings thread; the handler's data is a heap weak_ptr that GLib deletes with
    // the closure, so a change arriving after the watcher is gone finds nothing to lock.
    static std::shared_ptr<DesktopColourScheme> watch(std::function<void()> changed_on_main) {
        std::shared_ptr<DesktopColourScheme> scheme(new DesktopColourScheme());
        scheme->changed_ = std::move(changed_on_main);
        bool found = false;
        run_on_settings_thread([&] {
            GSettingsSchemaSource* source = g_settings_schema_source_get_default();
            g_autoptr(GSettingsSchema) schema =
                source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface",
                                                         TRUE)
                       : nullptr;
            if (!schema || !g_settings_schema_has_key(schema, "color-scheme")) return;
            found = true;
            scheme->settings_ = g_settings_new("org.gnome.desktop.interface");
            scheme->read();
            g_signal_connect_data(
                scheme->settings_, "changed::color-scheme", G_CALLBACK(on_changed),
                new std::weak_ptr<DesktopColourScheme>(scheme),
                [](gpointer weak, GClosure*) {
                    delete static_cast<std::weak_ptr<DesktopColourScheme>*>(weak);
                },
                GConnectFlags(0));
        });
        // found is set only inside the settings-thread call; when it stayed false the new object
        // is dropped here.
        return found ? scheme : nullptr;
    }

    // The GSettings pointer is copied into the closure because this object is going away; the
    // unref must happen on the settings thread, where the object lives.
    ~DesktopColourScheme() {
        if (!settings_) return;
        GSettings* settings = settings_;
        run_on_settings_thread([settings] { g_object_unref(settings); });
    }

    // Atomic because read() writes it on the settings thread while the main thread reads it.
    bool prefers_dark() const { return dark_.load(); }

private:
    DesktopColourScheme() = default;

    void read() {
        g_autofree char* value = g_settings_get_string(settings_, "color-scheme");
        // Any value other than prefer-dark, including the default, counts as light.
        dark_ = std::string_view(value) == "prefer-dark";
    }

    // On the settings thread; the watcher may already be on its way out on the main thread.
    static void on_changed(GSettings*, gchar*, gpointer data) {
        // A watcher already released on the main thread fails to lock, and the change is ignored.
        auto self = static_cast<std::weak_ptr<DesktopColourScheme>*>(data)->lock();
        if (!self) return;
        self->read();
        // The value is read here; only the notice crosses to the main loop, carrying its own heap
        // weak_ptr that the idle callback takes into a unique_ptr and so frees after its single
        // run.
        g_idle_add(
            [](gpointer weak) -> gboolean {
                std::unique_ptr<std::weak_ptr<DesktopColourScheme>> owned(
                    static_cast<std::weak_ptr<DesktopColourScheme>*>(weak));
                if (auto scheme = owned->lock()) scheme->changed_();
                return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<DesktopColourScheme>(self));
    }

    GSettings* settings_ = nullptr;
    std::atomic<bool> dark_{false};
    std::function<void()> changed_;
};

// All toolkit state of one shell; its address is the user data of every signal handler below,
// which is why it stays behind a unique_ptr and never moves.
struct GtkShell::Parts {
    GtkShell* self = nullptr;
    const assets::EmbeddedAssetSet* assets = nullptr;
    bool developer_tools = false;
    WebKitWebsiteDataManager* data_manager = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitSettings* settings = nullptr;
    WebKitWebView* view = nullptr; // owned by the window
    GtkWidget* window = nullptr;
    GtkCssProvider* window_css = nullptr;
    std::optional<Theme> forced_theme;
    gboolean system_prefers_dark = FALSE;   // GTK's own setting before we touched it
    std::shared_ptr<DesktopColourScheme> desktop_scheme;
    int withheld_functions = 0;             // window-manager functions the window refuses
    bool table_keeps_below = false;         // the window table's own setting
    bool kept_below = false;                // keep_below(true) is in force
};

namespace {

using Parts = GtkShell::Parts;

// The one error boundary at the toolkit's edge: an exception unwinding through GLib's frames
// would leave the main loop or a signal emission half done. Logged here instead; false when `fn`
// threw.
template <class Fn> bool shielded(const char* what, Fn&& fn) noexcept {
    // Both standard exceptions and anything else are caught, so callers can choose a fallback from
    // the return value.
    try {
        fn();
        return true;
    } catch (const std::exception& error) {
        logs().error("{} failed: {}", what, error.what());
    } catch (...) {
        logs().error("{} failed", what);
    }
    return false;
}

// --- the scheme ------------------------------------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    // Answers each request for the custom scheme from the embedded assets: the URI is split into
    // host and path, both empty when parsing fails, and handed to scheme_response.
    auto* parts = static_cast<Parts*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
    const char* path = parsed ? g_uri_get_path(parsed) : nullptr;
    SchemeResponse response;
    shielded("serving the page", [&] {
        response = scheme_response(*parts->assets, host ? host : "", path ? path : "");
    });
    // Any status other than 200 is reported to WebKit as a not-found error, not as an HTTP
    // response with that status.
    if (response.status != 200) {
        logs().warn("no embedded file for {}", uri);
        g_autoptr(GError) error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    const auto size = static_cast<gint64>(response.body.size());
    // The body moves to the heap so the bytes can point into it without copying; the GBytes free
    // function deletes the string when the last reference goes, and the stream holds its own
    // reference, so the local one is dropped right away.
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
        body);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    g_autoptr(WebKitURISchemeResponse) reply = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(reply, 200, "OK");
    // Only the media type before any parameter goes to WebKit, so text/html; charset=utf-8 becomes
    // text/html.
    auto mime = response.content_type.substr(0, response.content_type.find(';'));
    webkit_uri_scheme_response_set_content_type(reply, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(reply, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, reply);
}

// --- the bridge ------------------------------------------------------------------------------

// Holds the page's reply and its script context until the answer is given (or dropped).
struct PendingAnswer {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Takes its own references to both, so the reply can be answered after the signal handler has
    // returned; the destructor gives them back.
    PendingAnswer(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r))
        , context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingAnswer() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
};

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data);

// --- navigation and the view -----------------------------------------------------------------

bool is_ours(const Parts* parts, const char* uri);

// Only navigation and new-window decisions are judged here; FALSE for the rest leaves them to
// WebKit. A navigation stays in the view only when is_ours accepts its URI, every new-window
// request is refused, and TRUE tells WebKit the decision has been made.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* parts = static_cast<Parts*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_ours(parts, uri)) {
        webkit_policy_decision_use(decision);
    } else {
        // Links leave the app only through the URL-opener command.
        logs().warn("refused navigation to {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

// FALSE lets WebKit's own handling of the failure go on after the log line.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    logs().error("page {} failed to load: {}", uri, error->message);
    return FALSE;
}

// Only logs; nothing here reloads the view.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    logs().error("the web content process ended ({})",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "killed");
}

// TRUE suppresses the context menu, so it appears only when developer tools are on.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
    return static_cast<Parts*>(data)->developer_tools ? FALSE : TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);

// The window destroys the view with itself, so both pointers are cleared and every *_impl method
// then sees the window as gone; the main loop is left only if one is running.
void on_window_destroy(GtkWidget*, gpointer data) {
    auto* parts = static_cast<Parts*>(data);
    parts->window = nullptr;
    parts->view = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
}

// Completion of an event delivery: a failed script call is only logged, and the returned value is
// released unread.
void on_event_delivered(GObject* view, GAsyncResult* result, gpointer) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(view), result, &error);
    if (error) logs().warn("event delivery failed: {}", error->message);
}

// Alpha is written with three decimals, so an alpha of 128 gives 128 / 255, written as 0.502.
std::string colour_css(config::Rgba c) {
    return fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", c.red, c.green,
                       c.blue, c.alpha / 255.0);
}

// Channels are scaled from 0 to 255 onto 0.0 to 1.0, as GDK expects; 255 becomes 1.0.
GdkRGBA gdk_colour(config::Rgba c) {
    return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

// The desktop's colour scheme where GNOME's settings tell it, else the GTK theme's name.
std::optional<Theme> system_theme(const Parts& p) {
    // system_prefers_dark is GTK's preference as read at construction, before follow_system_theme
    // wrote it; when it was already set, it wins over the desktop scheme.
    if (p.system_prefers_dark) return Theme::Dark;
    if (p.desktop_scheme) return p.desktop_scheme->prefers_dark() ? Theme::Dark : Theme::Light;
    // Without a desktop scheme the theme name decides: a name containing dark in any case, such as
    // Mytheme-Dark, gives Dark; no name gives no answer.
    g_autofree char* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
    if (!name) return std::nullopt;
    std::string lowered(name);
    for (auto& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered.find("dark") != std::string::npos ? Theme::Dark : Theme::Light;
}

// The page's prefers-color-scheme follows GTK's preference: in system mode it is set from the
// same source as the native background.
void follow_system_theme(Parts& p) {
    // An unknown system theme counts as light here. The preference is written first so the page's
    // prefers-color-scheme follows; the background is repainted only while window and view exist.
    const bool dark = system_theme(p) == Theme::Dark;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 static_cast<gboolean>(dark), nullptr);
    if (!p.window || !p.view) return;
    // The background comes from the same system_theme result, so the native window and the view's
    // backdrop agree.
    const auto background = background_for(system_theme(p));
    gtk_css_provider_load_from_data(p.window_css, colour_css(background).c_str(), -1, nullptr);
    auto rgba = gdk_colour(background);
    webkit_web_view_set_background_color(p.view, &rgba);
}

} // namespace

// Signal handlers that need the shell's protected parts.
struct GtkShellAccess {
    static bool is_ours(const Parts* parts, const char* uri) {
        return uri && parts->self->is_page_uri(uri);
    }
    // The answer callback wraps the JSON text verbatim in an envelope, so ok with 42 becomes
    // {"ok":true,"value":42}, parses it in the page's own script context and returns it through
    // the held reply; PendingAnswer is shared so the callback can be copied and still hold one
    // reply.
    static void page_message(Parts* parts, JSCValue* value, WebKitScriptMessageReply* reply) {
        auto pending = std::make_shared<PendingAnswer>(reply, jsc_value_get_context(value));
        auto answer = parts->self->make_reply([pending](bool ok, std::string json) {
            std::string envelope = ok ? "{\"ok\":true,\"value\":" + json + "}"
                                      : "{\"ok\":false,\"error\":" + json + "}";
            g_autoptr(JSCValue) result =
                jsc_value_new_from_json(pending->context, envelope.c_str());
            webkit_script_message_reply_return_value(pending->reply, result);
        });
        // The message goes on as JSON text together with the view's current URI, which is empty
        // when there is none.
        g_autofree char* message = jsc_value_to_json(value, 0);
        const char* page = parts->view ? webkit_web_view_get_uri(parts->view) : nullptr;
        parts->self->handle_page_message(page ? page : "", message ? message : "",
                                         std::move(answer));
    }
    static void new_document(Parts* parts) { parts->self->forget_page_listeners(); }
    static bool allow_close(Parts* parts) { return parts->self->allow_close(); }
};

namespace {

bool is_ours(const Parts* parts, const char* uri) {
    return GtkShellAccess::is_ours(parts, uri);
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
    // A Reply made before a throw is dropped unsettled, which rejects the call.
    shielded("bridge message",
             [&] { GtkShellAccess::page_message(static_cast<Parts*>(data), value, reply); });
    // TRUE tells WebKit that this side answers the reply, now or later.
    return TRUE;
}

// A committed load means a new document replaced the old one, so the base forgets the listeners
// the old page registered through the bridge.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) GtkShellAccess::new_document(static_cast<Parts*>(data));
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    // A close handler that throws leaves the window as it is.
    bool allow = false;
    shielded("close request",
             [&] { allow = GtkShellAccess::allow_close(static_cast<Parts*>(data)); });
    // FALSE lets GTK go on and destroy the window; TRUE keeps it open.
    return allow ? FALSE : TRUE;
}

// Web data and cache live under data_dir/webview and data_dir/webview/cache; the document-viewer
// cache model keeps little in memory for a single local page.
void init_context(Parts& p, const GtkShellOptions& options) {
    auto data = (options.data_dir / "webview").string();
    auto cache = (options.data_dir / "webview" / "cache").string();
    p.data_manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    p.context = webkit_web_context_new_with_website_data_manager(p.data_manager);
    webkit_web_context_set_sandbox_enabled(p.context, options.sandbox);
    webkit_web_context_set_cache_model(p.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

// The scheme handler gets &p as data with no destroy function; Parts is freed only after the
// destructor has unreffed the context.
void init_scheme(Parts& p, const GtkShellOptions& options) {
    std::string scheme(options.config.scheme);
    webkit_web_context_register_uri_scheme(p.context, scheme.c_str(), serve_request, &p, nullptr);
    // A page from a scheme that is neither is refused by newer WebKitGTK releases.
    auto* security = webkit_web_context_get_security_manager(p.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

Result<void, Failure> init_bridge(Parts& p, const std::string& page_origin) {
    p.content = webkit_user_content_manager_new();
    // WebKit's URL patterns name no port; the bridge itself checks the whole origin.
    std::string pattern_origin = page_origin;
    if (auto colon = pattern_origin.rfind(':');
        colon > pattern_origin.find("://") + 2 && colon != std::string::npos)
        pattern_origin.erase(colon);
    const std::string allowed = pattern_origin + "/*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    std::string source(bridge_script());
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(p.content, script);
    std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandler);
    g_signal_connect(p.content, signal.c_str(), G_CALLBACK(on_page_message), &p);
    // If registration fails, create returns this failure and builds no view or window.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            p.content, std::string(kMessageHandler).c_str(), nullptr))
        return fail("the bridge's message handler could not be registered");
    return {};
}

// WebKit draws on a GPU only through a render node it may open; without one (a virtual machine,
// a remote desktop, Xvfb, a broken driver) Mesa draws in software.
bool gpu_available() {
    // A missing /dev/dri sets error and yields an empty iteration, so the answer is false; a
    // render node counts only when this process may both read and write it.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
        if (entry.path().filename().string().starts_with("renderD") &&
            access(entry.path().c_str(), R_OK | W_OK) == 0)
            return true;
    return false;
}

void init_settings(Parts& p, const GtkShellOptions& options) {
    p.settings = webkit_settings_new();
    // Composited in software, every frame of an animation costs a pass over the whole window,
    // a core's worth for one pulsing dot; drawn directly, only the few pixels that change.
    if (!gpu_available())
        webkit_settings_set_hardware_acceleration_policy(p.settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(p.settings, options.developer_tools);
    // Page script gets neither clipboard access nor windows of its own; console output and the
    // inspector follow the developer_tools option.
    webkit_settings_set_javascript_can_access_clipboard(p.settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(p.settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(p.settings,
                                                                options.developer_tools);
}

// The view is built from the context, content manager and settings made before, so those must
// exist first; all its handlers get &p. Its backdrop is the configured background until a theme or
// set_background changes it.
void init_view(Parts& p, const config::WindowConfig& window) {
    p.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", p.context,
                                          "user-content-manager", p.content, "settings", p.settings,
                                          nullptr));
    auto background = gdk_colour(window.background);
    webkit_web_view_set_background_color(p.view, &background);
    g_signal_connect(p.view, "decide-policy", G_CALLBACK(on_decide_policy), &p);
    g_signal_connect(p.view, "load-changed", G_CALLBACK(on_load_changed), &p);
    g_signal_connect(p.view, "load-failed", G_CALLBACK(on_load_failed), &p);
    g_signal_connect(p.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &p);
    g_signal_connect(p.view, "context-menu", G_CALLBACK(on_context_menu), &p);
}

// Only the window manager can leave out maximize and minimize; it is told once the window has an
// X window of its own.
void on_window_realize(GtkWidget* window, gpointer data) {
    // GDK_FUNC_ALL combined with other flags means all functions except those, so withheld
    // maximize and minimize are removed; zero leaves the window manager's defaults.
    const int withheld = static_cast<Parts*>(data)->withheld_functions;
    if (withheld != 0)
        gdk_window_set_functions(gtk_widget_get_window(window),
                                 static_cast<GdkWMFunction>(GDK_FUNC_ALL | withheld));
}

// Keeping below is a window manager's hint; without a manager, or with one that ignores it, the
// window is lowered by hand. Showing a window raises it, so each map lowers it again.
void lower_if_kept_below(Parts& p) {
    GdkWindow* surface = p.window ? gtk_widget_get_window(p.window) : nullptr;
    if (p.kept_below && surface) gdk_window_lower(surface);
}

void on_window_map(GtkWidget*, gpointer data) {
    lower_if_kept_below(*static_cast<Parts*>(data));
}

void init_window_states(Parts& p, GtkWindow* window, const config::WindowConfig& config) {
    if (!config.maximizable) p.withheld_functions |= GDK_FUNC_MAXIMIZE;
    if (!config.minimizable) p.withheld_functions |= GDK_FUNC_MINIMIZE;
    g_signal_connect(p.window, "realize", G_CALLBACK(on_window_realize), &p);
    // Remembered so that keep_below_impl(false) cannot clear a keep-below the window table asked
    // for.
    p.table_keeps_below = config.always_on_bottom;
    // After GTK's own handler, which shows (and so raises) the window.
    g_signal_connect_after(p.window, "map", G_CALLBACK(on_window_map), &p);
    // These state requests are made before the window is shown, so they take effect when it maps.
    if (config.fullscreen) gtk_window_fullscreen(window);
    if (config.maximized) gtk_window_maximize(window);
    if (config.on_all_workspaces) gtk_window_stick(window);
    // Transparency uses an RGBA visual when the screen offers one; app-paintable stops GTK
    // painting its own opaque background, and is set even without such a visual.
    if (config.transparent) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(p.window)))
            gtk_widget_set_visual(p.window, rgba);
        gtk_widget_set_app_paintable(p.window, TRUE);
    }
    // WebKit's view takes drops on its own; without file drop it takes none.
    if (!config.file_drop) gtk_drag_dest_unset(GTK_WIDGET(p.view));
}

void init_window(Parts& p, const GtkShellOptions& options) {
    const auto& config = options.config.window;
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    p.window = GTK_WIDGET(window);
    std::string title(config.title);
    gtk_window_set_title(window, title.c_str());
    std::string role(config.label);
    gtk_window_set_role(window, role.c_str());
    gtk_window_set_default_size(window, config.size.width, config.size.height);
    // Only the minimum size is hinted; the default size is just the starting size.
    GdkGeometry geometry{};
    geometry.min_width = config.min_size.width;
    geometry.min_height = config.min_size.height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (config.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_focus_on_map(window, config.focus_on_creation);
    gtk_window_set_accept_focus(window, TRUE);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_keep_below(window, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    init_window_states(p, window, config);

    // The window's background comes from a CSS provider kept in Parts, so later theme and colour
    // changes reload the same provider instead of adding another.
    p.window_css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p.window_css, colour_css(config.background).c_str(), -1,
                                    nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(p.window),
                                   GTK_STYLE_PROVIDER(p.window_css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    // The icon is decoded from PNG bytes; a failure only logs, and the message falls back to a
    // fixed text when the loader gave no error.
    if (!options.icon_png.empty()) {
        g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        g_autoptr(GError) error = nullptr;
        if (gdk_pixbuf_loader_write(loader, options.icon_png.data(), options.icon_png.size(),
                                    &error) &&
            gdk_pixbuf_loader_close(loader, &error)) {
            gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
        } else {
            logs().warn("window icon not loaded: {}", error ? error->message : "unknown error");
        }
    }

    // The window is shown here only when the config asks; otherwise show_impl shows it later.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(p.view));
    gtk_widget_show(GTK_WIDGET(p.view));
    g_signal_connect(p.window, "delete-event", G_CALLBACK(on_delete_event), &p);
    g_signal_connect(p.window, "destroy", G_CALLBACK(on_window_destroy), &p);
    if (config.visible_at_creation) gtk_widget_show(p.window);
}

} // namespace

// GTK's dark preference is read into system_prefers_dark before anything here writes it. The
// desktop-scheme callback captures the raw Parts pointer and acts only while no theme is forced;
// the destructor resets desktop_scheme first, so later notices find no watcher to lock.
GtkShell::GtkShell(const GtkShellOptions& options)
    : Shell(options.config)
    , parts_(std::make_unique<Parts>()) {
    parts_->self = this;
    parts_->assets = &options.assets;
    parts_->developer_tools = options.developer_tools;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 &parts_->system_prefers_dark, nullptr);
    parts_->desktop_scheme = DesktopColourScheme::watch([parts = parts_.get()] {
        if (!parts->forced_theme)
            shielded("following the desktop theme", [&] { follow_system_theme(*parts); });
    });
}

// Order matters: the scheme is registered before the view exists; the development origin is set
// before init_bridge because the bridge's URL pattern comes from page_origin(); settings and view
// precede the window, which packs the view. The page loads last, from the development origin's
// root or from the configured URL.
Result<std::unique_ptr<GtkShell>, Failure> GtkShell::create(const GtkShellOptions& options) {
    std::unique_ptr<GtkShell> shell(new GtkShell(options));
    Parts& p = *shell->parts_;
    init_context(p, options);
    init_scheme(p, options);
    if (options.development_page) shell->set_page_origin(options.config.dev_origin);
    if (auto bridge = init_bridge(p, shell->page_origin()); !bridge)
        return std::unexpected(bridge.error());
    init_settings(p, options);
    init_view(p, options.config.window);
    init_window(p, options);
    const std::string url = options.development_page ? shell->page_origin() + "/"
                                                     : std::string(options.config.window.url);
    webkit_web_view_load_uri(p.view, url.c_str());
    return shell;
}

// alive_ is cleared first so poster work that runs during teardown does nothing. Handlers are
// disconnected by the Parts address before the window goes, so destroying it, and with it the view
// it owns, calls no handler into a half-destroyed shell; the remaining objects are released
// afterwards, the data manager last.
GtkShell::~GtkShell() {
    *alive_ = false;
    Parts& p = *parts_;
    p.desktop_scheme.reset();
    if (p.content) g_signal_handlers_disconnect_by_data(p.content, &p);
    if (p.view) g_signal_handlers_disconnect_by_data(p.view, &p);
    if (p.window) {
        g_signal_handlers_disconnect_by_data(p.window, &p);
        gtk_widget_destroy(p.window);
    }
    if (p.window_css) g_object_unref(p.window_css);
    if (p.settings) g_object_unref(p.settings);
    if (p.content) g_object_unref(p.content);
    if (p.context) g_object_unref(p.context);
    if (p.data_manager) g_object_unref(p.data_manager);
}

// Blocks in GTK's main loop until quit_impl or the window's destroy handler leaves it.
void GtkShell::run() {
    gtk_main();
}

GtkWindow* GtkShell::window() const {
    return parts_->window ? GTK_WINDOW(parts_->window) : nullptr;
}

WebKitWebView* GtkShell::web_view() const {
    return parts_->view;
}

// Each posted function runs once from the GLib main loop at default priority, carried in Work with
// a weak handle on alive_. It runs only while the shell exists and has not begun destroying
// itself, with exceptions caught by shielded. The destroy notify frees Work whether or not the
// function ran.
Reply::Post GtkShell::poster() const {
    return [alive = std::weak_ptr<bool>(alive_)](std::function<void()> fn) {
        struct Work {
            std::weak_ptr<bool> alive;
            std::function<void()> fn;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* work = static_cast<Work*>(data);
                auto alive = work->alive.lock();
                if (alive && *alive) shielded("main-thread work", work->fn);
                return G_SOURCE_REMOVE;
            },
            new Work{alive, std::move(fn)}, [](gpointer data) { delete static_cast<Work*>(data); });
    };
}

// Events reach only our own page: with no view, or with a current URI that is_page_uri rejects,
// the event is dropped.
void GtkShell::emit_impl(const std::string& event, const std::string& payload_json) {
    Parts& p = *parts_;
    if (!p.view ||
        !is_page_uri(webkit_web_view_get_uri(p.view) ? webkit_web_view_get_uri(p.view) : ""))
        return;
    // The payload travels as an argument, never as script text.
    g_auto(GVariantDict) args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", event.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload_json.c_str());
    // The delivery script refers to name and payload, which the dictionary's two string entries
    // supply as arguments.
    std::string body(event_delivery_script());
    webkit_web_view_call_async_javascript_function(p.view, body.c_str(), -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, on_event_delivered, nullptr);
}

void GtkShell::show_impl() {
    if (parts_->window) gtk_widget_show(parts_->window);
}

void GtkShell::hide_impl() {
    if (parts_->window) gtk_widget_hide(parts_->window);
}

// Showing first makes a hidden window end up minimized rather than staying hidden.
void GtkShell::minimize_impl() {
    if (!parts_->window) return;
    gtk_widget_show(parts_->window);
    gtk_window_iconify(GTK_WINDOW(parts_->window));
}

// Deiconify and show come before present, so a minimized or hidden window ends up raised and
// focused.
void GtkShell::present_impl() {
    if (!parts_->window) return;
    gtk_window_deiconify(GTK_WINDOW(parts_->window));
    gtk_widget_show(parts_->window);
    gtk_window_present(GTK_WINDOW(parts_->window));
}

// The window table's own keep-below stays in force even when below is false; lowering by hand
// happens only while kept_below holds.
void GtkShell::keep_below_impl(bool below) {
    Parts& p = *parts_;
    if (!p.window) return;
    p.kept_below = below;
    gtk_window_set_keep_below(GTK_WINDOW(p.window), below || p.table_keeps_below);
    lower_if_kept_below(p);
}

bool GtkShell::visible_impl() const {
    return parts_->window && gtk_widget_get_visible(parts_->window);
}

// A forced theme sets only GTK's dark preference and leaves the window background as it is; System
// clears the force and follows the desktop at once, background included.
Result<void, Failure> GtkShell::set_theme_impl(Theme theme) {
    if (!parts_->window) return fail("the window is gone");
    parts_->forced_theme = theme == Theme::System ? std::nullopt : std::optional(theme);
    if (!parts_->forced_theme) {
        follow_system_theme(*parts_);
        return {};
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 static_cast<gboolean>(theme == Theme::Dark), nullptr);
    return {};
}

// None only when no forced theme, no desktop scheme and no GTK theme name give an answer.
std::optional<Theme> GtkShell::effective_theme_impl() const {
    if (parts_->forced_theme) return parts_->forced_theme;
    return system_theme(*parts_);
}

// The CSS is loaded first; if it fails, the view's backdrop is left unchanged and the CSS error
// text is returned.
Result<void, Failure> GtkShell::set_background_impl(config::Rgba colour) {
    Parts& p = *parts_;
    if (!p.window || !p.view) return fail("the window is gone");
    g_autoptr(GError) error = nullptr;
    if (!gtk_css_provider_load_from_data(p.window_css, colour_css(colour).c_str(), -1, &error))
        return fail(error->message);
    auto rgba = gdk_colour(colour);
    webkit_web_view_set_background_color(p.view, &rgba);
    return {};
}

// GTK 3 measures in logical pixels with an integer scale per monitor; the fit works in physical
// pixels, as the monitor reports them.
namespace {

// Falls back from the monitor holding the window to the primary monitor, then to the first one;
// null only on a display without monitors.
GdkMonitor* window_monitor(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* surface = gtk_widget_get_window(window);
    GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

// At least 1, also without a monitor, so callers may divide by it.
int window_scale(GtkWidget* window) {
    GdkMonitor* monitor = window_monitor(window);
    return monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

} // namespace

// Realizing gives the window a GdkWindow, so the monitor holding it can be found even before it is
// shown. A 1920×1040 logical work area at (0, 40) on a scale-2 monitor reports 3840×2080 at (0,
// 80), with scale 2.0.
std::optional<WorkArea> GtkShell::work_area_impl() const {
    if (!parts_->window) return std::nullopt;
    gtk_widget_realize(parts_->window);
    GdkMonitor* monitor = window_monitor(parts_->window);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return WorkArea{area.x * scale, area.y * scale, std::uint32_t(area.width * scale),
                    std::uint32_t(area.height * scale), double(scale)};
}

// Inner sizes are the logical size times the monitor scale; outer sizes start equal and grow to
// the frame extents once mapped. 800×600 logical at scale 2 with an 802×630 frame gives inner
// 1600×1200 and outer 1604×1260.
std::optional<WindowSizes> GtkShell::window_sizes_impl() const {
    if (!parts_->window) return std::nullopt;
    const int scale = window_scale(parts_->window);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(parts_->window), &width, &height);
    WindowSizes sizes{std::uint32_t(width * scale), std::uint32_t(height * scale),
                      std::uint32_t(width * scale), std::uint32_t(height * scale)};
    // The frame is known once the window manager framed the window; before that it counts as 0.
    GdkWindow* surface = gtk_widget_get_window(parts_->window);
    if (surface && gtk_widget_get_mapped(parts_->window)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(surface, &frame);
        sizes.outer_width = std::uint32_t(std::max(width, frame.width) * scale);
        sizes.outer_height = std::uint32_t(std::max(height, frame.height) * scale);
    }
    return sizes;
}

// Takes logical pixels as given, unlike move_to, which converts from physical ones.
void GtkShell::set_min_size_impl(LogicalSize size) {
    if (!parts_->window) return;
    GdkGeometry geometry{};
    geometry.min_width = int(size.width);
    geometry.min_height = int(size.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(parts_->window), nullptr, &geometry,
                                  GDK_HINT_MIN_SIZE);
}

// Each side is clamped to at least 1, so a width of 0 resizes to 1.
void GtkShell::set_size_impl(LogicalSize size) {
    if (parts_->window)
        gtk_window_resize(GTK_WINDOW(parts_->window), std::max(1, int(size.width)),
                          std::max(1, int(size.height)));
}

// Physical coordinates are divided by the integer scale, truncating: at scale 2, x = 1001 moves to
// logical 500.
void GtkShell::move_to_impl(std::int32_t x, std::int32_t y) {
    if (!parts_->window) return;
    const int scale = window_scale(parts_->window);
    gtk_window_move(GTK_WINDOW(parts_->window), x / scale, y / scale);
}

// Does nothing when no main loop runs, as before run() or after it returned.
void GtkShell::quit_impl() {
    if (gtk_main_level() > 0) gtk_main_quit();
}

} // namespace qm::shell
