/*
 * Routes bridge messages from the page and sends events back to it. A message must come from the
 * page origin, name an operation, and find that operation in the configured allow-list. Invoke
 * then goes to the command table, unless calls are being held; listen and unlisten adjust
 * per-event counters; restart runs the restart handler. Events travel through dispatch to the main
 * thread and reach the page only while their counter is positive. The window methods forward to
 * the platform subclass's *_impl overrides, and both hide and a refused close go through put_away.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <exception>

#include "logging/logging.hpp"

namespace qm::shell {

namespace {

// Looked up once, on first use.
spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("shell");
    return logger;
}

struct NamedOperation {
    std::string_view name;
    config::PageOperation operation;
};

// The names under which the page's script asks for each operation.
constexpr NamedOperation kOperations[] = {
    {"invoke", config::PageOperation::Invoke},
    {"listen", config::PageOperation::Listen},
    {"unlisten", config::PageOperation::Unlisten},
    {"restart", config::PageOperation::Restart},
};

// An unknown name yields nullopt, which handle_page_message rejects like a disallowed one.
std::optional<config::PageOperation> operation_named(std::string_view name) {
    for (const auto& entry : kOperations)
        if (entry.name == name) return entry.operation;
    return std::nullopt;
}

// Null when the member is missing or not a string, so callers reject both cases with one check.
const std::string* string_member(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

} // namespace

Shell::Shell(const config::AppConfig& config)
    : config_(config)
    , page_origin_(config.origin) {}

// A second bind under the same name replaces the earlier handler.
void Shell::bind(std::string name, CommandHandler handler) {
    commands_.insert_or_assign(std::move(name), std::move(handler));
}

void Shell::unbind(std::string_view name) {
    if (auto it = commands_.find(name); it != commands_.end()) commands_.erase(it);
}

void Shell::hold_calls() {
    holding_calls_ = true;
}

// The held list is emptied before the replay, so calls are replayed in arrival order, and any call
// held again during the replay lands in a fresh list.
void Shell::release_calls() {
    holding_calls_ = false;
    auto held = std::exchange(held_calls_, {});
    for (auto& [message, reply] : held)
        invoke(message, std::move(reply));
}

void Shell::emit(std::string event, const Json& payload) {
    emit_text(std::move(event), dump_json(payload));
}

void Shell::emit_text(std::string event, std::string payload_json) {
    dispatch([this, event = std::move(event), payload = std::move(payload_json)] {
        deliver(event, payload);
    });
}

// The payload is stored even when nobody listens yet, so a later listen gets it at once.
void Shell::emit_state(std::string event, const Json& payload) {
    dispatch([this, event = std::move(event), payload = dump_json(payload)] {
        states_.insert_or_assign(event, payload);
        deliver(event, payload);
    });
}

// An event that was never listened to, or whose count fell to zero, is dropped here.
void Shell::deliver(const std::string& event, const std::string& payload_json) {
    auto it = listeners_.find(event);
    if (it != listeners_.end() && it->second > 0) emit_impl(event, payload_json);
}

void Shell::dispatch(std::function<void()> fn) {
    poster()(std::move(fn));
}

void Shell::show() {
    show_impl();
}
void Shell::hide() {
    put_away();
}

void Shell::set_tray_host_check(std::function<bool()> present) {
    tray_host_present_ = std::move(present);
}

// With no tray check, the window hides; when the check reports no tray host, it is minimized
// instead.
void Shell::put_away() {
    if (tray_host_present_ && !tray_host_present_())
        minimize_impl();
    else
        hide_impl();
}
void Shell::present() {
    present_impl();
}
void Shell::keep_below(bool below) {
    logs().info(below ? "the window keeps below other windows" : "the window stacks as usual");
    keep_below_impl(below);
}
bool Shell::visible() const {
    return visible_impl();
}
Result<void, Failure> Shell::set_theme(Theme theme) {
    return set_theme_impl(theme);
}
std::optional<Theme> Shell::effective_theme() const {
    return effective_theme_impl();
}
Result<void, Failure> Shell::set_background(config::Rgba colour) {
    return set_background_impl(colour);
}

std::optional<WorkArea> Shell::work_area() const {
    return work_area_impl();
}
std::optional<WindowSizes> Shell::window_sizes() const {
    return window_sizes_impl();
}
void Shell::set_min_size(LogicalSize size) {
    set_min_size_impl(size);
}
void Shell::set_size(LogicalSize size) {
    set_size_impl(size);
}
void Shell::move_to(std::int32_t x, std::int32_t y) {
    move_to_impl(x, y);
}

void Shell::on_close_request(std::function<bool()> handler) {
    close_handler_ = std::move(handler);
}

void Shell::on_restart_request(std::function<void()> handler) {
    restart_handler_ = std::move(handler);
}

void Shell::quit() {
    quit_impl();
}

// True lets the window close; otherwise the window is put away and the close refused.
bool Shell::allow_close() {
    if (close_handler_ && close_handler_()) return true;
    put_away();
    return false;
}

Reply Shell::make_reply(Reply::Settle settle) const {
    return Reply(std::move(settle), poster());
}

bool Shell::is_page_uri(std::string_view uri) const {
    return uri.starts_with(page_origin_) && uri.size() > page_origin_.size() &&
           uri[page_origin_.size()] == '/';
}

bool Shell::allows(config::PageOperation operation) const {
    return std::ranges::find(config_.page_operations, operation) != config_.page_operations.end();
}

// Stored states in states_ are kept, so a new page that listens again gets them.
void Shell::forget_page_listeners() {
    listeners_.clear();
}

void Shell::handle_page_message(std::string_view page_uri, std::string_view message_json,
                                Reply reply) {
    // Rejecting rather than ignoring settles the sender's promise.
    if (!is_page_uri(page_uri)) {
        logs().warn("ignored a bridge message from {}", page_uri);
        reply.reject("messages from this page are not accepted");
        return;
    }
    auto message = parse_json(message_json);
    const std::string* op =
        message && message->is_object() ? string_member(*message, "op") : nullptr;
    if (!op) {
        reply.reject("malformed bridge message");
        return;
    }
    auto operation = operation_named(*op);
    if (!operation || !allows(*operation)) {
        logs().warn("refused shell operation {} from the page", *op);
        reply.reject("operation not allowed: " + *op);
        return;
    }
    switch (*operation) {
    case config::PageOperation::Invoke:
        invoke(*message, std::move(reply));
        return;
    case config::PageOperation::Listen:
    case config::PageOperation::Unlisten: {
        const std::string* event = string_member(*message, "event");
        if (!event) {
            reply.reject("an event name is required");
            return;
        }
        const bool listen = *operation == config::PageOperation::Listen;
        // operator[] starts an unknown event at zero. The clamp turns an unmatched unlisten into 0
        // rather than -1, so the next listen makes the count 1.
        int& count = listeners_[*event];
        count = std::max(0, count + (listen ? 1 : -1));
        reply.resolve(nullptr);
        // The page holds the new handler from before it asked, so the state reaches it even
        // ahead of this answer.
        if (auto state = states_.find(*event); listen && state != states_.end())
            emit_impl(state->first, state->second);
        return;
    }
    case config::PageOperation::Restart:
        if (!restart_handler_) {
            reply.reject("restart is not available");
            return;
        }
        reply.resolve(nullptr);
        // After this callback, so the answer is on its way before the exit path runs.
        dispatch(restart_handler_);
        return;
    }
}

void Shell::invoke(const Json& message, Reply reply) {
    // A held call keeps its Reply, so the page's promise stays pending until release_calls.
    if (holding_calls_) {
        held_calls_.emplace_back(message, std::move(reply));
        return;
    }
    const std::string* name = string_member(message, "command");
    if (!name) {
        reply.reject("a command name is required");
        return;
    }
    auto it = commands_.find(*name);
    if (it == commands_.end()) {
        reply.reject("Command " + *name + " not found");
        return;
    }
    // A copy: the command may bind or unbind commands, itself included, while it runs.
    const CommandHandler handler = it->second;
    auto args_it = message.find("args");
    // A missing or null args becomes an empty object; any other value is passed on as it is.
    const Json args = args_it == message.end() || args_it->is_null() ? Json::object() : *args_it;
    // Nothing a command throws may escape into the toolkit's callback.
    try {
        // A handler that answers later must keep a copy of reply; once every copy is dropped
        // unsettled, the call is rejected.
        handler(args, reply);
    } catch (const std::exception& error) {
        logs().error("command {} failed: {}", *name, error.what());
        // If the handler settled before throwing, this reject is ignored, because the first answer
        // wins.
        reply.reject(std::string("command failed: ") + error.what());
    } catch (...) {
        logs().error("command {} failed", *name);
        reply.reject("command failed");
    }
}

} // namespace qm::shell
