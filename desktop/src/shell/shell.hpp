#pragma once
// Our desktop shell: one window with the web page, the command bridge between page and native
// code, events to the page, and a way onto the main thread. Kept as small as the binding API of
// the small webview libraries: bind, emit, dispatch. The public methods do the shared work once
// (checks, routing, logging) and call a protected *_impl that the GTK shell and the test fake
// fill in.
#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "shell/reply.hpp"
#include "shell/theme.hpp"
#include "shell/window_fit.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qm::shell {

// A command of the bridge. Synchronous commands answer before returning, on the main thread;
// asynchronous ones keep the Reply and settle it later from any thread.
using CommandHandler = std::function<void(const Json& args, Reply reply)>;

class Shell {
public:
    virtual ~Shell() = default;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Makes `name` callable through window.__QM__.invoke. Main thread.
    void bind(std::string name, CommandHandler handler);
    void unbind(std::string_view name);

    // Until release_calls(), the page's commands wait, in order, instead of finding none bound:
    // a page shown before the app is ready keeps its loading view. Main thread.
    void hold_calls();
    void release_calls();

    // Sends an event to the page's listeners, the payload as JSON data. Any thread.
    void emit(std::string event, const Json& payload);
    // The same, keeping the payload's member order (records whose order the page relies on).
    template <class J>
    requires std::same_as<J, OrderedJson>
    void emit(std::string event, const J& payload) {
        emit_text(std::move(event), dump_json(payload));
    }

    // Sends an event that stands for a state: the payload is kept, and a page that starts
    // listening to `event` later (one still loading, or reloaded) is sent the last one then.
    // Each new listener has it sent again, which the page's other listeners of it hear twice: a
    // state told twice is the same state. Any thread.
    void emit_state(std::string event, const Json& payload);

    // Runs `fn` on the main thread, after the current callback. Any thread.
    void dispatch(std::function<void()> fn);

    // The window. Main thread. Failures are reported, never thrown.
    void show();
    void hide();
    // Unminimizes, shows and focuses the window.
    void present();
    // Keeps the window under other windows, so that it does not cover another program's window
    // the person must answer, or lets it be stacked as the window table says again. The window
    // is not raised by the latter. Main thread.
    void keep_below(bool below);
    bool visible() const;
    Result<void, Failure> set_theme(Theme theme);
    // The theme in force: the forced one, or the system's; none when it cannot be told.
    std::optional<Theme> effective_theme() const;
    // The window's background, then the web view's.
    Result<void, Failure> set_background(config::Rgba colour);

    // The work area of the window's monitor (else the primary one); none when unknown.
    std::optional<WorkArea> work_area() const;
    // The window's size with and without its frame; none when unknown.
    std::optional<WindowSizes> window_sizes() const;
    void set_min_size(LogicalSize size);
    void set_size(LogicalSize size);
    // The window's top-left corner, in physical pixels.
    void move_to(std::int32_t x, std::int32_t y);

    // Asked when the user closes the window: true lets it close (and the main loop end).
    // Without a handler the window only hides.
    void on_close_request(std::function<bool()> handler);
    // Where hiding goes when no tray can bring the window back: while `present` answers false,
    // hide() and a refused close minimize the window instead, so it never gets out of reach.
    void set_tray_host_check(std::function<bool()> present);
    // Called when the page asks for a restart; without one the page's request is refused.
    void on_restart_request(std::function<void()> handler);
    // Ends the main loop.
    void quit();

protected:
    explicit Shell(const config::AppConfig& config);

    // A message from the page loaded from `page_uri`. Main thread.
    void handle_page_message(std::string_view page_uri, std::string_view message_json, Reply reply);
    // A new document starts: its listeners are gone. The states are kept for its own.
    void forget_page_listeners();
    // Whether the window may close: the close handler's answer; hides the window when not.
    bool allow_close();
    // Wraps a settle function of the implementation into a Reply answered on the main thread.
    Reply make_reply(Reply::Settle settle) const;
    bool is_page_uri(std::string_view uri) const;
    // The origin whose pages may use the bridge: the configuration's, unless the development
    // server's page is shown instead.
    const std::string& page_origin() const { return page_origin_; }
    void set_page_origin(std::string_view origin) { page_origin_ = origin; }

    // A function that moves work onto the main thread. It must stay safe to call after the
    // shell is gone (the work is then dropped): replies and events can outlive the window.
    virtual Reply::Post poster() const = 0;
    // Main thread; only called for events the page listens to.
    virtual void emit_impl(const std::string& event, const std::string& payload_json) = 0;
    virtual void show_impl() = 0;
    virtual void hide_impl() = 0;
    virtual void minimize_impl() = 0;
    virtual void present_impl() = 0;
    virtual void keep_below_impl(bool below) = 0;
    virtual bool visible_impl() const = 0;
    virtual Result<void, Failure> set_theme_impl(Theme theme) = 0;
    virtual std::optional<Theme> effective_theme_impl() const = 0;
    virtual Result<void, Failure> set_background_impl(config::Rgba colour) = 0;
    virtual std::optional<WorkArea> work_area_impl() const = 0;
    virtual std::optional<WindowSizes> window_sizes_impl() const = 0;
    virtual void set_min_size_impl(LogicalSize size) = 0;
    virtual void set_size_impl(LogicalSize size) = 0;
    virtual void move_to_impl(std::int32_t x, std::int32_t y) = 0;
    virtual void quit_impl() = 0;

    const config::AppConfig& config_;

private:
    void emit_text(std::string event, std::string payload_json);
    // Main thread.
    void deliver(const std::string& event, const std::string& payload_json);
    void invoke(const Json& message, Reply reply);
    bool allows(config::PageOperation operation) const;

    std::map<std::string, CommandHandler, std::less<>> commands_;
    bool holding_calls_ = false;
    std::vector<std::pair<Json, Reply>> held_calls_;
    std::map<std::string, int, std::less<>> listeners_; // event -> number of page listeners
    std::map<std::string, std::string, std::less<>> states_; // event -> its last payload, as JSON
    // hide() or minimize, as the tray host check says.
    void put_away();

    std::function<bool()> close_handler_;
    std::function<bool()> tray_host_present_;
    std::function<void()> restart_handler_;
    std::string page_origin_;
};

} // namespace qm::shell
