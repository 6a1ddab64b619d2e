// The bridge between page and native code, over the shared Shell logic with a windowless fake.
#include <gtest/gtest.h>
#include <thread>

#include "app/window_ops.hpp"
#include "fake_shell.hpp"

namespace qm::shell {
namespace {

using testing::Answer;
using testing::FakeShell;

// Binds three commands for the cases below: echo resolves with its own args, refuse rejects with a
// structured object, and explode throws.
class Bridge : public ::testing::Test {
protected:
    Bridge() {
        shell.bind("echo", [](const Json& args, Reply reply) { reply.resolve(args); });
        shell.bind("refuse", [](const Json&, Reply reply) {
            reply.reject(Json{{"kind", "validation"}, {"message", "Chủ đề không hợp lệ."}});
        });
        shell.bind("explode", [](const Json&, Reply) -> void { throw std::runtime_error("boom"); });
    }

    // Sends one message from uri, runs the posted main-thread work, and expects exactly one
    // answer. With no answer it returns {false, null}, so the caller's checks fail instead of
    // reading an empty list.
    Answer ask(const std::string& message, const std::string& uri = "qm://app/index.html") {
        shell.answers.clear();
        shell.page_message(message, uri);
        shell.run_posted();
        EXPECT_EQ(shell.answers.size(), 1u) << message;
        return shell.answers.empty() ? Answer{false, nullptr} : shell.answers.front();
    }

    FakeShell shell;
};

// Outcomes traced from the cases: an invoke without args hands echo an empty object, and a throw
// becomes "command failed: " plus the exception text. Messages are accepted only when the uri's
// scheme is qm and its host is exactly "app"; "app.evil", "appx" and an empty uri are all refused
// before any command runs.
TEST_F(Bridge, AnswersEachMessageOnceWithResultOrErrorValue) {
    struct Case {
        std::string message;
        std::string uri;
        bool ok;
        Json value;
    } cases[] = {
        {R"({"op":"invoke","command":"echo","args":{"a":[1,null,"x"]}})", "qm://app/index.html",
         true, Json{{"a", {1, nullptr, "x"}}}},
        {R"({"op":"invoke","command":"echo"})", "qm://app/", true, Json::object()},
        {R"({"op":"invoke","command":"refuse","args":{}})", "qm://app/index.html", false,
         Json{{"kind", "validation"}, {"message", "Chủ đề không hợp lệ."}}},
        {R"({"op":"invoke","command":"explode"})", "qm://app/index.html", false,
         "command failed: boom"},
        {R"({"op":"invoke","command":"missing"})", "qm://app/index.html", false,
         "Command missing not found"},
        {R"({"op":"invoke"})", "qm://app/index.html", false, "a command name is required"},
        // Shell operations outside the page's allow-list.
        {R"({"op":"clipboard.writeText","text":"x"})", "qm://app/index.html", false,
         "operation not allowed: clipboard.writeText"},
        {R"({"op":"window.close"})", "qm://app/index.html", false,
         "operation not allowed: window.close"},
        {R"({"op":"updater.check"})", "qm://app/index.html", false,
         "operation not allowed: updater.check"},
        {R"({"op":"restart"})", "qm://app/index.html", false, "restart is not available"},
        {R"({"op":"listen"})", "qm://app/index.html", false, "an event name is required"},
        // Malformed messages.
        {"not json", "qm://app/index.html", false, "malformed bridge message"},
        {R"(["invoke"])", "qm://app/index.html", false, "malformed bridge message"},
        {R"({"op":7})", "qm://app/index.html", false, "malformed bridge message"},
        // Other origins never reach a command.
        {R"({"op":"invoke","command":"echo"})", "https://example.com/", false,
         "messages from this page are not accepted"},
        {R"({"op":"invoke","command":"echo"})", "qm://app.evil/index.html", false,
         "messages from this page are not accepted"},
        {R"({"op":"invoke","command":"echo"})", "qm://appx/index.html", false,
         "messages from this page are not accepted"},
        {R"({"op":"invoke","command":"echo"})", "", false,
         "messages from this page are not accepted"},
    };
    for (const auto& c : cases) {
        auto answer = ask(c.message, c.uri);
        EXPECT_EQ(answer.ok, c.ok) << c.message << " from " << c.uri;
        EXPECT_EQ(answer.value, c.value) << c.message << " from " << c.uri;
    }
}

// "later" keeps its Reply past the handler's return, so the answer is still pending when
// run_posted returns. "forget" lets its Reply go unanswered, and that alone produces the rejection
// checked at the end.
TEST_F(Bridge, AsyncCommandSettlesOnceFromAWorkerAndADroppedCallIsRejected) {
    std::optional<Reply> kept;
    shell.bind("later", [&](const Json&, Reply reply) { kept = reply; });
    shell.bind("forget", [](const Json&, Reply) {});

    shell.page_message(R"({"op":"invoke","command":"later"})");
    shell.run_posted();
    EXPECT_TRUE(shell.answers.empty()); // still pending
    // The resolve from another thread is posted to the main thread, and reaches answers only at
    // the next run_posted; the reject that follows is ignored.
    std::thread worker([&] {
        kept->resolve(Json{{"n", 1}});
        kept->reject("too late"); // the first answer wins
    });
    worker.join();
    // Destroying the last copy after it has settled must not add a second answer; the size check
    // below holds it to one.
    kept.reset();
    shell.run_posted();
    ASSERT_EQ(shell.answers.size(), 1u);
    EXPECT_TRUE(shell.answers[0].ok);
    EXPECT_EQ(shell.answers[0].value, (Json{{"n", 1}}));

    auto dropped = ask(R"({"op":"invoke","command":"forget"})");
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.value, "the command ended without an answer");
}

// Each handler changes its own table entry before it answers. The first call still finishes with
// its captured answer, and the change applies only from the next call: "once" is then not found,
// and "swap" answers "new".
TEST_F(Bridge, CommandMayReplaceOrRemoveItselfWhileItRuns) {
    const std::string answer(64, 'a'); // held by the handler, not inline in the command table
    shell.bind("once", [this, answer](const Json&, Reply reply) {
        shell.unbind("once");
        reply.resolve(answer);
    });
    shell.bind("swap", [this, answer](const Json&, Reply reply) {
        shell.bind("swap", [](const Json&, Reply later) { later.resolve("new"); });
        reply.resolve(answer);
    });
    EXPECT_EQ(ask(R"({"op":"invoke","command":"once"})").value, answer);
    EXPECT_EQ(ask(R"({"op":"invoke","command":"once"})").value, "Command once not found");
    EXPECT_EQ(ask(R"({"op":"invoke","command":"swap"})").value, answer);
    EXPECT_EQ(ask(R"({"op":"invoke","command":"swap"})").value, "new");
}

TEST_F(Bridge, EventsReachThePageOnlyWhileItListens) {
    // Captures by reference are sound because the thread is joined before the lambda returns;
    // run_posted then delivers what the emit posted.
    auto emit_from_worker = [&](const std::string& event, const Json& payload) {
        std::thread([&] { shell.emit(event, payload); }).join();
        shell.run_posted();
    };
    emit_from_worker("keys-changed", nullptr);
    EXPECT_TRUE(shell.events.empty());

    // Listening twice counts twice: it takes two unlistens below before status-changed stops
    // reaching the page.
    EXPECT_TRUE(ask(R"({"op":"listen","event":"status-changed"})").ok);
    EXPECT_TRUE(ask(R"({"op":"listen","event":"status-changed"})").ok);
    // A payload with quote, script-end, U+2028 and template characters must reach the page
    // unchanged.
    const Json status{{"keyId", 7}, {"note", "\"</script>\u2028${x}`"}};
    emit_from_worker("status-changed", status);
    emit_from_worker("keys-changed", nullptr); // nobody listens to this one
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0], std::make_pair(std::string("status-changed"), status));

    EXPECT_TRUE(ask(R"({"op":"unlisten","event":"status-changed"})").ok);
    emit_from_worker("status-changed", true); // one listener is left
    EXPECT_EQ(shell.events.size(), 2u);
    EXPECT_TRUE(ask(R"({"op":"unlisten","event":"status-changed"})").ok);
    emit_from_worker("status-changed", true);
    EXPECT_EQ(shell.events.size(), 2u);

    EXPECT_TRUE(ask(R"({"op":"listen","event":"session-changed"})").ok);
    // After the document changes, earlier listens no longer count, so session-changed is not
    // delivered.
    shell.new_document(); // a reload drops the old page's listeners
    emit_from_worker("session-changed", false);
    EXPECT_EQ(shell.events.size(), 2u);
}

// A state sent before the page listened (a page still loading) reaches it when it listens, and
// again after a reload; a plain event is not kept.
TEST_F(Bridge, StateEventsReachAPageThatListensLater) {
    auto from_worker = [&](auto send) {
        std::thread(send).join();
        shell.run_posted();
    };
    const Json open{{"open", true}}, closed{{"open", false}};
    // emit_state keeps the latest value of its event for a later listener, while the plain emit
    // below is dropped when nobody listens.
    from_worker([&] { shell.emit_state("keychain-prompt", open); });
    from_worker([&] { shell.emit("session-changed", true); });
    EXPECT_TRUE(shell.events.empty());

    using Sent = std::vector<std::pair<std::string, Json>>;
    EXPECT_TRUE(ask(R"({"op":"listen","event":"session-changed"})").ok);
    EXPECT_TRUE(shell.events.empty());
    EXPECT_TRUE(ask(R"({"op":"listen","event":"keychain-prompt"})").ok);
    // Listening delivers the kept state at once; the earlier session-changed was not kept, so it
    // never arrives.
    EXPECT_EQ(shell.events, (Sent{{"keychain-prompt", open}}));

    from_worker([&] { shell.emit_state("keychain-prompt", closed); });
    EXPECT_EQ(shell.events, (Sent{{"keychain-prompt", open}, {"keychain-prompt", closed}}));
    EXPECT_TRUE(ask(R"({"op":"unlisten","event":"keychain-prompt"})").ok);
    EXPECT_EQ(shell.events.size(), 2u);

    // After the reload two states are sent with nobody listening. Only the latest, closed, is kept
    // and delivered when the page listens.
    shell.new_document();
    shell.events.clear();
    from_worker([&] { shell.emit_state("keychain-prompt", open); });
    from_worker([&] { shell.emit_state("keychain-prompt", closed); });
    EXPECT_TRUE(shell.events.empty());
    EXPECT_TRUE(ask(R"({"op":"listen","event":"keychain-prompt"})").ok);
    EXPECT_EQ(shell.events, (Sent{{"keychain-prompt", closed}}));
}

// The restart handler is posted instead of being called inside page_message, so the page gets its
// answer first.
TEST_F(Bridge, RestartAnswersFirstThenRunsTheRestartHandler) {
    std::vector<std::string> order;
    shell.on_restart_request([&] { order.push_back("restart"); });
    shell.page_message(R"({"op":"restart"})");
    ASSERT_TRUE(order.empty()); // not from inside the message callback
    shell.run_posted();
    ASSERT_EQ(shell.answers.size(), 1u);
    EXPECT_TRUE(shell.answers[0].ok);
    EXPECT_EQ(order, std::vector<std::string>{"restart"});
}

TEST_F(Bridge, CloseHidesTheWindowUnlessTheHandlerLetsItClose) {
    shell.show();
    // With no close handler, the close button hides the window instead of closing it; false means
    // the window stays open.
    EXPECT_FALSE(shell.close_button());
    EXPECT_FALSE(shell.visible());
    bool close_to_tray = true;
    // The handler returns whether to close; it is true only once close_to_tray is cleared.
    shell.on_close_request([&] { return !close_to_tray; });
    shell.show();
    EXPECT_FALSE(shell.close_button());
    EXPECT_FALSE(shell.visible());
    close_to_tray = false;
    EXPECT_TRUE(shell.close_button());
}

// While the tray host check says no host, both the close button and hide() minimize, giving two
// "minimize" calls, and the window stays visible. Once a host appears, hide really hides.
TEST_F(Bridge, WithoutATrayHostTheWindowIsMinimizedInsteadOfHidden) {
    bool host = false;
    shell.set_tray_host_check([&] { return host; });
    shell.show();
    shell.calls.clear();
    EXPECT_FALSE(shell.close_button());
    shell.hide();
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"minimize", "minimize"}));
    EXPECT_TRUE(shell.visible());
    host = true;
    shell.hide();
    EXPECT_EQ(shell.calls.back(), "hide");
    EXPECT_FALSE(shell.visible());
}

// Only the exact words "dark" and "light" force a theme; anything else follows the system. The
// background follows the resulting theme, is dark when the system theme is unknown, and is still
// set when forcing the theme is refused.
TEST(WindowOps, ThemeSettingPicksShellThemeAndBackground) {
    constexpr config::Rgba kDark{0x0D, 0x0E, 0x11, 0xFF}, kLight{0xEE, 0xF0, 0xF4, 0xFF};
    struct Case {
        std::string setting;
        std::optional<Theme> system;
        std::optional<Theme> forced;
        config::Rgba background;
    } cases[] = {
        {"dark", Theme::Light, Theme::Dark, kDark},
        {"light", Theme::Dark, Theme::Light, kLight},
        {"system", Theme::Light, std::nullopt, kLight},
        {"system", Theme::Dark, std::nullopt, kDark},
        {"system", std::nullopt, std::nullopt, kDark}, // cannot tell: not light
        {"Dark", Theme::Light, std::nullopt, kLight},  // exact words only
        {"", Theme::Light, std::nullopt, kLight},
    };
    for (const auto& c : cases) {
        testing::FakeShell shell;
        shell.system_theme = c.system;
        app::apply_window_theme(shell, c.setting);
        EXPECT_EQ(shell.forced, c.forced) << c.setting;
        EXPECT_EQ(shell.background, c.background) << c.setting;
    }
    testing::FakeShell refusing;
    refusing.refuse_theme = true;
    app::apply_window_theme(refusing, "light");
    EXPECT_EQ(refusing.background, kLight); // a refused theme still gets its colour
}

// A second start that passes --minimized leaves the window alone; any other second start presents
// it.
TEST(WindowOps, SecondStartRaisesTheWindowUnlessStartedMinimised) {
    testing::FakeShell shell;
    app::on_second_instance(shell, {"/usr/bin/quillmark", "--minimized"});
    EXPECT_TRUE(shell.calls.empty());
    app::on_second_instance(shell, {"/usr/bin/quillmark"});
    EXPECT_EQ(shell.calls, std::vector<std::string>{"present"});
}

} // namespace
} // namespace qm::shell

namespace qm::shell {
namespace {

// Each case gives the outer and inner window sizes in physical pixels, here 1116 x 759 around 1100
// x 720, a 16 x 39 frame. On the short screen, 680 high, the inner height is cut to 680 - 39 =
// 641, both for the minimum and for the size. The window is centred across: (1280 - 1116) / 2 =
// 82. In the narrow case there is no frame: the width drops to 900 and the window is centred down,
// (1000 - 720) / 2 = 140.
TEST(WindowFit, ShrinksAndCentresOnlyWhenTheWorkAreaIsSmaller) {
    constexpr LogicalSize kMin{1000, 680};
    struct Case {
        const char* name;
        WorkArea area;
        WindowSizes window;
        std::optional<LogicalSize> min_size, size;
        std::optional<std::pair<std::int32_t, std::int32_t>> position;
    } cases[] = {
        {"large screen: unchanged", {0, 0, 1920, 1040, 1}, {1116, 759, 1100, 720}, {}, {}, {}},
        {"short screen: lower minimum, shorter window, centred",
         {0, 0, 1280, 680, 1},
         {1116, 759, 1100, 720},
         LogicalSize{1000, 641},
         LogicalSize{1100, 641},
         std::pair{82, 0}},
        {"scaled and offset monitor",
         {1920, 40, 1500, 900, 1.5},
         {1680, 1110, 1650, 1080},
         LogicalSize{980, 580},
         LogicalSize{980, 580},
         std::pair{1920 + 0, 40 + 0}},
        {"narrow screen, no frame yet",
         {0, 0, 900, 1000, 1},
         {1100, 720, 1100, 720},
         LogicalSize{900, 680},
         LogicalSize{900, 720},
         std::pair{0, 140}},
        {"just fits", {0, 0, 1116, 759, 1}, {1116, 759, 1100, 720}, {}, {}, {}},
    };
    // Scaled case: the frame is 20 x 20 logical, so 980 x 580 fit; the outer size 1500 x 900
    // fills the area exactly, at its corner.
    for (const auto& c : cases) {
        // A pure plan; an empty member means that part of the window is left as it is.
        auto fit = plan_window_fit(c.area, c.window, kMin);
        EXPECT_EQ(fit.min_size, c.min_size) << c.name;
        EXPECT_EQ(fit.size, c.size) << c.name;
        EXPECT_EQ(fit.position, c.position) << c.name;
    }
}

} // namespace
} // namespace qm::shell

namespace qm::shell {
namespace {

// Without a known monitor area and window sizes, nothing is applied. Otherwise the plan is applied
// in the order minimum size, size, then move, with the short-screen numbers worked above.
TEST(WindowFit, AppliedThroughTheShellOnlyWithAMonitorAndSizes) {
    testing::FakeShell unknown;
    app::fit_window_to_work_area(unknown);
    EXPECT_TRUE(unknown.calls.empty());

    testing::FakeShell shell;
    shell.area = WorkArea{0, 0, 1280, 680, 1};
    shell.sizes = WindowSizes{1116, 759, 1100, 720};
    app::fit_window_to_work_area(shell);
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"min size", "size", "move"}));
    EXPECT_EQ(shell.size, (LogicalSize{1100, 641}));
    EXPECT_EQ(shell.position, (std::pair<std::int32_t, std::int32_t>{82, 0}));
}

} // namespace
} // namespace qm::shell
