/*
 * FakeShell overrides Shell's posting, event and window hooks. Its poster pushes each callback
 * onto a mutex-guarded queue held by shared_ptr, so work posted from any thread waits until
 * run_posted drains it on the test's thread. page_message hands a page's JSON to Shell's handler
 * with a reply that stores both the parsed answer and its raw text; emitted events are kept the
 * same two ways. Window hooks log a name into calls and mirror their effect in public fields. The
 * visibility, theme, work-area and size queries read those fields back, so a test chooses what the
 * shell sees by setting them.
 */
#pragma once
// A shell without a window for tests of what sits on top of it: work posted to the "main
// thread" waits in a queue until the test runs it, and window calls are recorded.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace qm::shell::testing {

// One reply to a page message: whether it succeeded, and the JSON parsed from the text sent.
struct Answer {
    bool ok;
    Json value;
};

class FakeShell final : public Shell {
public:
    explicit FakeShell(const config::AppConfig& config = config::app_config())
        : Shell(config) {}

    // A message from a page at `uri`; the answer lands in answers() once run_posted() ran it.
    void page_message(const std::string& message_json, std::string uri = "qm://app/index.html") {
        handle_page_message(uri, message_json, make_reply([this](bool ok, std::string json) {
                                answers.push_back({ok, *parse_json(json)});
                                answer_texts.push_back(json);
                            }));
    }
    // new_document drops the listeners pages registered through Shell; close_button reports what
    // Shell's allow_close decides.
    void new_document() { forget_page_listeners(); }
    bool close_button() { return allow_close(); }

    // Runs the posted work, including work posted while running, in order.
    void run_posted() {
        // The lock is held only while one item is taken and is released before it runs, so fn can
        // post more work without deadlocking. The loop ends only when it finds the queue empty.
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(queue_->mutex);
                if (queue_->work.empty()) return;
                fn = std::move(queue_->work.front());
                queue_->work.pop_front();
            }
            fn();
        }
    }

    std::vector<Answer> answers;
    std::vector<std::string> answer_texts;                       // the same, as sent
    std::vector<std::pair<std::string, Json>> events;            // delivered to the page
    std::vector<std::pair<std::string, std::string>> raw_events; // the same, as sent
    std::vector<std::string> calls;                              // window calls, in order
    // system_theme is what the platform reports, and forced is what set_theme_impl stored;
    // effective_theme_impl prefers forced.
    std::optional<Theme> system_theme = Theme::Light;
    std::optional<Theme> forced;
    std::optional<config::Rgba> background;
    // When set, set_theme_impl logs the call and then fails with "theme refused", leaving forced
    // unchanged.
    bool refuse_theme = false;
    std::optional<WorkArea> area;
    std::optional<WindowSizes> sizes;
    std::optional<LogicalSize> min_size, size;
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
    bool shown = false;
    bool kept_below = false;
    bool quit_called = false;

private:
    // Shared through queue_ so that posters handed out keep it alive.
    struct Queue {
        std::mutex mutex;
        std::deque<std::function<void()>> work;
    };

    Reply::Post poster() const override {
        // The lambda captures the shared_ptr rather than this, so each poster copy keeps the queue
        // alive on its own.
        return [queue = queue_](std::function<void()> fn) {
            std::lock_guard lock(queue->mutex);
            queue->work.push_back(std::move(fn));
        };
    }
    void emit_impl(const std::string& event, const std::string& payload) override {
        events.emplace_back(event, *parse_json(payload));
        raw_events.emplace_back(event, payload);
    }
    void show_impl() override {
        calls.push_back("show");
        shown = true;
    }
    void hide_impl() override {
        calls.push_back("hide");
        shown = false;
    }
    void minimize_impl() override {
        // Minimising still counts as shown, so visible_impl keeps returning true.
        calls.push_back("minimize");
        shown = true;
    }
    void present_impl() override {
        calls.push_back("present");
        shown = true;
    }
    void keep_below_impl(bool below) override {
        calls.push_back(below ? "keep below" : "stack as usual");
        kept_below = below;
    }
    bool visible_impl() const override { return shown; }
    Result<void, Failure> set_theme_impl(Theme theme) override {
        calls.push_back("theme");
        if (refuse_theme) return fail("theme refused");
        // Theme::System clears the forced theme so system_theme applies again; any other theme is
        // forced.
        forced = theme == Theme::System ? std::nullopt : std::optional(theme);
        return {};
    }
    std::optional<Theme> effective_theme_impl() const override {
        return forced ? forced : system_theme;
    }
    Result<void, Failure> set_background_impl(config::Rgba colour) override {
        calls.push_back("background");
        background = colour;
        return {};
    }
    std::optional<WorkArea> work_area_impl() const override { return area; }
    std::optional<WindowSizes> window_sizes_impl() const override { return sizes; }
    void set_min_size_impl(LogicalSize size) override {
        calls.push_back("min size");
        min_size = size;
    }
    void set_size_impl(LogicalSize size) override {
        calls.push_back("size");
        this->size = size;
    }
    void move_to_impl(std::int32_t x, std::int32_t y) override {
        calls.push_back("move");
        position = {x, y};
    }
    // Only sets the flag; quitting is not added to calls.
    void quit_impl() override { quit_called = true; }

    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

} // namespace qm::shell::testing
