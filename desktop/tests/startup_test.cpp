#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/app_core.hpp"
#include "fake_platform.hpp"
#include "fake_service.hpp"
#include "fake_shell.hpp"
#include "peers/temp_dir.hpp"
#include "state/app_state.hpp"
#include "sysproxy/file_settings_store.hpp"
#include "sysproxy/windows_system_proxy.hpp"
#include "util/file.hpp"

namespace qm::app {
namespace {

namespace fakes = qm::platform::testing;

// The start-up over the windowless shell, the file-backed proxy settings, fakes of the desktop
// and the fake service; the folders are private to the test.
class Startup : public ::testing::Test {
protected:
    Startup() {
        folders = {dir.path() / "data", dir.path() / "logs"};
        std::filesystem::create_directories(folders.data);
        std::ofstream(dir.path() / "internet.json") << "{}";
        store = std::make_shared<FileSettingsStore>(dir.path() / "internet.json");
        store->put(kProxyServer, RegistryValue::string("proxy.corp:3128"));
        proxy = std::make_shared<WindowsSystemProxy>(folders.data, store);
        ::setenv("QUILLMARK_API_BASE", fake.base_url().c_str(), 1);
    }
    ~Startup() override {
        if (core) core->shut_down();
        ::unsetenv("QUILLMARK_API_BASE");
    }
    AppCore& start(bool started_minimized = false) {
        auto built = build_app_core(shell, folders,
                                    {.started_minimized = started_minimized,
                                     .proxy = proxy,
                                     .clipboard = std::make_shared<fakes::FakeClipboard>(),
                                     .autostart = std::make_shared<fakes::FakeAutostart>(),
                                     .known_folders = std::make_shared<fakes::FakeKnownFolders>(),
                                     .opener = std::make_shared<fakes::FakeUrlOpener>(),
                                     .revealer = std::make_shared<fakes::FakeFileRevealer>()});
        EXPECT_TRUE(built) << (built ? "" : built.error().message);
        core = std::move(*built);
        return *core;
    }

    qm::testing::TempDir dir;
    qm::testing::FakeService fake;
    AppFolders folders;
    std::shared_ptr<FileSettingsStore> store;
    std::shared_ptr<WindowsSystemProxy> proxy;
    shell::testing::FakeShell shell;
    std::optional<AppCore> core;
};

TEST_F(Startup, AFirstStartShowsTheWindowWithTheSettingsTheme) {
    auto& c = start();
    EXPECT_TRUE(c.show_at_start);
    EXPECT_FALSE(c.state->recovered_on_start);
    EXPECT_EQ(c.state->api->base_url(), fake.base_url());
    EXPECT_EQ(shell.forced, shell::Theme::Dark); // the default theme
    EXPECT_FALSE(*c.state->lock_just_updated());
}

TEST_F(Startup, ASettingLeftByACrashAndAFinishedUpdateAreTold) {
    ASSERT_TRUE(proxy->apply({"127.0.0.1", 21001, {}}));
    std::ofstream(folders.data / "update-pending.txt") << QM_VERSION << "\n";
    std::ofstream(folders.data / "settings.json")
        << R"({"theme":"light","startMinimized":true,"systemProxyKey":7,"apiBase":"https://x.example/api"})";
    auto& c = start(true);
    EXPECT_EQ(store->value(kProxyServer), RegistryValue::string("proxy.corp:3128"));
    EXPECT_TRUE(c.state->recovered_on_start);
    EXPECT_EQ(*c.state->lock_just_updated(), QM_VERSION);
    EXPECT_TRUE(c.show_at_start); // just updated beats minimized
    EXPECT_FALSE(std::filesystem::exists(folders.data / "update-pending.txt"));
    // The holder is not carried into the state; the environment's API base wins, the file keeps
    // its own.
    EXPECT_FALSE(*c.state->lock_system_proxy_key());
    EXPECT_FALSE(c.state->settings().system_proxy_key);
    EXPECT_EQ(c.state->api->base_url(), fake.base_url());
    EXPECT_EQ(c.state->settings().api_base, "https://x.example/api");
    EXPECT_EQ(shell.forced, shell::Theme::Light);
}

TEST_F(Startup, MinimizedByArgumentOrSettingStaysInTheTray) {
    EXPECT_FALSE(start(true).show_at_start);
    core->shut_down();
    core.reset();
    std::ofstream(folders.data / "settings.json") << R"({"startMinimized":true})";
    EXPECT_FALSE(start(false).show_at_start);
}

TEST_F(Startup, TheCommandsAnswerAndClosingFollowsCloseToTray) {
    start();
    shell.page_message(R"({"op":"invoke","command":"app_info","args":{}})");
    shell.run_posted();
    ASSERT_EQ(shell.answers.size(), 1u);
    EXPECT_EQ(shell.answers[0].value["apiBase"], fake.base_url());
    EXPECT_FALSE(shell.close_button()); // closeToTray is on by default
    core->state->lock_settings()->close_to_tray = false;
    EXPECT_TRUE(shell.close_button());
}

} // namespace
} // namespace qm::app
