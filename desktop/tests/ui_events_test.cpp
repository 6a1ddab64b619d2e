/*
 * Checks that ShellUiEvents delivers only events the page listens for, keeps an object's members
 * in insertion order, and accepts an emit from another thread. Delivery goes through posted work,
 * and detach stops further events.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_shell.hpp"
#include "platform/shell_ui_events.hpp"

namespace qm {
namespace {

TEST(ShellUiEvents, KeepMemberOrderAndStopAfterDetach) {
    shell::testing::FakeShell shell;
    shell.page_message(R"({"op":"listen","event":"status-changed"})");
    shell.run_posted();
    platform::ShellUiEvents events(shell);

    OrderedJson status = OrderedJson::object();
    status["keyId"] = 7;
    status["connected"] = false;
    status["port"] = nullptr;
    std::thread([&] { events.emit("status-changed", status); }).join();
    // No listen message names keys-changed, so only the status event reaches raw_events.
    events.emit("keys-changed", nullptr); // nobody listens
    shell.run_posted();
    ASSERT_EQ(shell.raw_events.size(), 1u);
    EXPECT_EQ(shell.raw_events[0].second, R"({"keyId":7,"connected":false,"port":null})");

    events.detach();
    events.emit("status-changed", status);
    shell.run_posted();
    EXPECT_EQ(shell.raw_events.size(), 1u);
}

} // namespace
} // namespace qm
