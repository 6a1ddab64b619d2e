/*
 * Tests the run-once autostart entry that starts the program again with --qm-recover. The tests
 * check how a program path is quoted into the Exec line, and that GIO's own desktop launcher runs
 * a program under an awkward path with exactly that one argument. They also check that a second
 * write replaces the entry, that clearing tolerates a missing folder, and that the per-user entry
 * lands in the isolated XDG autostart folder.
 */
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "peers/temp_dir.hpp"
#include "sysproxy/recovery_run_once.hpp"
#include "test_env.hpp"
#include "util/file.hpp"

namespace qm::test {
namespace {

TEST(RecoveryRunOnce, ExecLineOfAPlainPath) {
    EXPECT_EQ(recover_exec_line("/usr/bin/quillmark"), R"("/usr/bin/quillmark" --qm-recover)");
    // A "%" in the path is doubled, because desktop-entry Exec lines treat "%" as the start of a
    // field code; the path is always wrapped in double quotes.
    EXPECT_EQ(recover_exec_line("/opt/100%/q"), R"("/opt/100%%/q" --qm-recover)");
}

// The desktop's own launcher (GIO, as GNOME's session uses for autostart) must run exactly our
// program with exactly one argument, whatever characters its path holds.
TEST(RecoveryRunOnce, TheDesktopLauncherRunsTheProgramWithQmRecover) {
    qm::testing::TempDir dir;
    // No "%": GIO looks for the program before it unescapes "%%", and would not find it.
    auto odd = dir.path() / "dir with \"quotes\" $HOME `id` \\back\\ 'single'";
    std::filesystem::create_directories(odd);
    auto program = odd / "quill mark";
    auto record = dir.path() / "record.txt";
    // The script writes its own name and then each argument, one per line, to the file named by
    // QM_RECORD, so the record shows exactly how the launcher split the command.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$QM_RECORD\"\n";
    // Without the execute bit the launch fails.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    RecoveryRunOnce entry(dir.path() / "autostart");
    ASSERT_TRUE(entry.write(program));

    // A null result means GIO did not accept the written file as a desktop entry, and the
    // assertion prints its text.
    GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(entry.entry_path().c_str());
    ASSERT_NE(app, nullptr) << read_file(entry.entry_path()).value_or("");
    GAppLaunchContext* context = g_app_launch_context_new();
    // QM_RECORD reaches the child only through the launch context's environment.
    g_app_launch_context_setenv(context, "QM_RECORD", record.c_str());
    GError* error = nullptr;
    bool launched = g_app_info_launch(G_APP_INFO(app), nullptr, context, &error);
    EXPECT_TRUE(launched) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(context);
    g_object_unref(app);

    std::string recorded;
    // The launched child runs on its own, so this polls up to 500 times at 10 ms (about five
    // seconds) until the record ends with the argument line; a partly written file does not count.
    for (int i = 0; i < 500; ++i) {
        auto text = read_file(record);
        if (text && text->ends_with("--qm-recover\n")) {
            recorded = *text;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(recorded, program.string() + "\n--qm-recover\n");
}

TEST(RecoveryRunOnce, ClearingIsSilentAndOneShot) {
    qm::testing::TempDir dir;
    RecoveryRunOnce missing_folder(dir.path() / "no" / "autostart");
    missing_folder.clear(); // neither folder nor entry: nothing happens

    RecoveryRunOnce entry(dir.path() / "autostart");
    ASSERT_TRUE(entry.write("/usr/bin/quillmark"));
    ASSERT_TRUE(entry.write("/opt/quillmark/quillmark")); // replaces, never duplicates
    // Counting the folder's entries proves the second write overwrote the first file instead of
    // adding one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "autostart"),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_TRUE(entry.exists());
    entry.clear();
    EXPECT_FALSE(entry.exists());
    // A second clear, with the entry already gone, must also pass quietly.
    entry.clear();
}

TEST(RecoveryRunOnce, TheUsersEntryLivesInTheXdgAutostartFolder) {
    // for_user takes its folder from the environment, which isolate_environment points at
    // isolated_root()/config.
    auto entry = RecoveryRunOnce::for_user();
    EXPECT_EQ(entry.entry_path().parent_path(), isolated_root() / "config" / "autostart");
    auto self = running_executable();
    ASSERT_TRUE(self);
    ASSERT_TRUE(entry.write(*self));
    auto text = read_file(entry.entry_path());
    ASSERT_TRUE(text);
    // The expected path is the resolved target of /proc/self/exe, so the path running_executable
    // returns must match it.
    EXPECT_NE(text->find("Exec=\"" + std::filesystem::read_symlink("/proc/self/exe").string() +
                         "\" --qm-recover\n"),
              std::string::npos)
        << *text;
    // The free function removes the same per-user entry, as the exists check below shows.
    clear_recovery_run_once();
    EXPECT_FALSE(entry.exists());
}

} // namespace
} // namespace qm::test
