// Switching the machine's proxy on and off through the state, over GNOME's real settings back
// end (keyfile or dconf, chosen by the test's main), while another thread runs the default main
// loop as the window's thread does.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "peers/child_process.hpp"
#include "support.hpp"
#include "sysproxy/gsettings_store.hpp"

namespace qm {
namespace {

// The user's own setting: a proxy per protocol, a script kept but unused, an ignore list.
NativeSnapshot users_setting() {
    return {GSettingsStore::kNativeKind,
            {{"mode", "'manual'"},
             {"ignore-hosts", "['corp.example', '10.0.0.0/8']"},
             {"autoconfig-url", "'http://wpad.corp/p.pac'"},
             {"http.host", "'proxy.corp'"},
             {"http.port", "3128"},
             {"https.host", std::nullopt},
             {"https.port", std::nullopt},
             {"socks.host", "'socks.corp'"},
             {"socks.port", "1080"}}};
}

std::string gsettings_get(const std::string& schema, const char* key) {
    auto r = qm::testing::run_command({"gsettings", "get", schema, key});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    while (!r.output.empty() && r.output.back() == '\n')
        r.output.pop_back();
    return r.output;
}

class GnomeSwitch : public test::StateFixture {
protected:
    void SetUp() override {
        auto opened = GSettingsStore::open_default();
        ASSERT_TRUE(opened) << opened.error();
        gnome = *opened;
        ASSERT_TRUE(gnome->write_native(users_setting()));
        proxy = std::make_shared<WindowsSystemProxy>(dir.path() / "data", gnome);
        StateFixture::SetUp();
        sign_in();
        fake.with_account([](testing::FakeAccount& a) {
            for (auto& k : a.keys)
                k.current_proxy = "127.0.0.1:9";
        });
        // The window's thread: it dispatches whatever GLib queues on the default context.
        window_loop = std::thread([this] {
            while (!stop_loop.load())
                g_main_context_iteration(nullptr, FALSE), std::this_thread::yield();
        });
    }
    void TearDown() override {
        stop_loop.store(true);
        if (window_loop.joinable()) window_loop.join();
    }

    std::shared_ptr<GSettingsStore> gnome;
    std::thread window_loop;
    std::atomic<bool> stop_loop{false};
};

TEST_F(GnomeSwitch, FiftyCyclesEachOnExactlyTheKeyAndEachOffExactlyTheUsersOwn) {
    const std::vector<std::string> bypass = Settings::defaults().bypass;
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE(cycle);
        auto on = run(state->enable_system_proxy(1));
        ASSERT_TRUE(on) << on.error().message;
        auto values = gnome->read_values();
        ASSERT_TRUE(values);
        EXPECT_EQ(*values, values_for({"127.0.0.1", *on->port, bypass}));
        if (cycle == 0) {
            // As another program reads it.
            EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");
            EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "port"),
                      std::to_string(*on->port));
            EXPECT_EQ(gsettings_get("org.gnome.system.proxy.socks", "host"), "''");
        }

        ASSERT_TRUE(run(state->disable_system_proxy()));
        auto back = gnome->read_native();
        ASSERT_TRUE(back && *back);
        ASSERT_EQ(**back, users_setting());
        EXPECT_FALSE(proxy->has_recovery());
    }
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "ignore-hosts"),
              "['corp.example', '10.0.0.0/8']");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.socks", "port"), "1080");
}

} // namespace
} // namespace qm
