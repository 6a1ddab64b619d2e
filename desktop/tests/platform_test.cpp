#include <gtest/gtest.h>

#include <fstream>
#include <gio/gdesktopappinfo.h>

#include "peers/child_process.hpp"
#include "peers/temp_dir.hpp"
#include "sysproxy/recovery_run_once.hpp"
#include "platform/autostart.hpp"
#include "platform/known_folders.hpp"
#include "test_env.hpp"
#include "util/file.hpp"

namespace qm::platform {
namespace {

TEST(XdgAutostart, EnableWritesAnEntryTheDesktopRunsAndDisableRemovesIt) {
    qm::testing::TempDir dir;
    // The launcher looks the program up: it must exist.
    const auto program = dir.path() / "Quill \"mark\" $x" / "quillmark";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    XdgAutostart autostart(dir.path() / "autostart", program);
    EXPECT_EQ(autostart.is_enabled(), false);
    ASSERT_TRUE(autostart.enable());
    ASSERT_TRUE(autostart.enable()); // twice: still one entry
    EXPECT_EQ(autostart.is_enabled(), true);
    EXPECT_EQ(autostart.entry_path(), dir.path() / "autostart" / "QuillmarkDesktop.desktop");

    // The session's launcher reads the same program and argument back.
    GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(autostart.entry_path().c_str());
    ASSERT_NE(app, nullptr);
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(app)), nullptr, &argv,
                                   nullptr));
    ASSERT_EQ(g_strv_length(argv), 2u);
    EXPECT_EQ(argv[0], program.string());
    EXPECT_STREQ(argv[1], "--minimized");
    g_strfreev(argv);
    g_object_unref(app);

    ASSERT_TRUE(autostart.disable());
    ASSERT_TRUE(autostart.disable()); // nothing left: still fine
    EXPECT_EQ(autostart.is_enabled(), false);
}

// Both entries the program writes pass the desktop's own validator.
TEST(DesktopEntries, PassDesktopFileValidate) {
    qm::testing::TempDir dir;
    XdgAutostart autostart(dir.path(), "/opt/Quill \"mark\" $x/quillmark");
    ASSERT_TRUE(autostart.enable());
    RecoveryRunOnce recovery(dir.path());
    ASSERT_TRUE(recovery.write("/opt/Quill \"mark\" $x/quillmark"));
    for (const auto& entry : {autostart.entry_path(), recovery.entry_path()}) {
        auto r = qm::testing::run_command({"desktop-file-validate", entry.string()});
        EXPECT_EQ(r.exit_code, 0) << entry << ": " << r.output;
        EXPECT_EQ(r.output, "") << entry;
    }
}

TEST(XdgAutostart, AnEntryHiddenByTheUserIsNotRegistered) {
    qm::testing::TempDir dir;
    XdgAutostart autostart(dir.path(), "/usr/bin/quillmark");
    std::ofstream(autostart.entry_path())
        << "[Desktop Entry]\nType=Application\nExec=quillmark\nHidden=true\n";
    EXPECT_EQ(autostart.is_enabled(), false);
    std::ofstream(autostart.entry_path()) << "not a desktop entry";
    EXPECT_FALSE(autostart.is_enabled());
}

TEST(XdgAutostart, AFolderThatCannotBeMadeFailsWithItsName) {
    qm::testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    XdgAutostart autostart(dir.path() / "file" / "autostart", "/usr/bin/quillmark");
    auto enabled = autostart.enable();
    ASSERT_FALSE(enabled);
    EXPECT_NE(enabled.error().find("autostart"), std::string::npos);
}

TEST(XdgAutostart, ForTheUserLivesInTheXdgConfigFolder) {
    EXPECT_EQ(XdgAutostart::for_user()->entry_path(),
              qm::test::isolated_root() / "config" / "autostart" / "QuillmarkDesktop.desktop");
}

TEST(XdgKnownFolders, ReadsTheUserDirsFileAfreshAndRefusesTheHomeFolder) {
    const auto root = qm::test::isolated_root();
    const auto file = root / "config" / "user-dirs.dirs";
    auto folders = make_xdg_known_folders();
    std::filesystem::remove(file);
    EXPECT_EQ(folders->downloads(), std::nullopt);
    EXPECT_EQ(folders->desktop(), std::nullopt);

    std::ofstream(file) << "XDG_DOWNLOAD_DIR=\"$HOME/Tải về\"\nXDG_DESKTOP_DIR=\"/srv/desk\"\n";
    EXPECT_EQ(folders->downloads(), root / "home" / "Tải về");
    EXPECT_EQ(folders->desktop(), std::filesystem::path("/srv/desk"));

    std::ofstream(file) << "XDG_DOWNLOAD_DIR=\"$HOME/\"\nXDG_DESKTOP_DIR=\"$HOME\"\n";
    EXPECT_EQ(folders->downloads(), std::nullopt);
    EXPECT_EQ(folders->desktop(), std::nullopt);
}

} // namespace
} // namespace qm::platform

#include "platform/desktop_notifier.hpp"

namespace qm::platform {
namespace {

TEST(NotificationBody, EscapedOnlyForServersThatReadMarkup) {
    const std::string text = "Lỗi <b>dịch vụ</b> & \"quote\" 'x'";
    EXPECT_EQ(notification_body(text, false), text);
    EXPECT_EQ(notification_body(text, true),
              "Lỗi &lt;b&gt;dịch vụ&lt;/b&gt; &amp; &quot;quote&quot; &apos;x&apos;");
}

} // namespace
} // namespace qm::platform
