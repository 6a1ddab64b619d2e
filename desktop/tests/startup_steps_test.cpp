/*
 * Tests the start-up helpers one by one: the update marker is read against the running version and
 * removed, a proxy switch left by a crash is put back through WindowsSystemProxy over a
 * file-backed settings store, the window's visibility at start is decided from three flags, and an
 * old autostart entry is moved to the XdgAutostart one. The proxy cases share the real per-user
 * logon entry, so a case that leaves it behind clears it itself.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/startup_steps.hpp"
#include "peers/temp_dir.hpp"
#include "platform/autostart.hpp"
#include "sysproxy/file_settings_store.hpp"
#include "sysproxy/recovery_run_once.hpp"
#include "support.hpp"
#include "sysproxy/windows_system_proxy.hpp"
#include "util/file.hpp"

namespace qm::app {
namespace {

// The name becomes the case's test name; file holds the marker's contents, just_updated is what
// read_update_marker must return, and file_left says whether the marker must still exist
// afterwards.
struct MarkerCase {
    const char* name;
    std::optional<std::string> file; // none: no marker file
    std::optional<std::string> just_updated;
    bool file_left;
};

class UpdateMarker : public ::testing::TestWithParam<MarkerCase> {};

// Whitespace around the version is trimmed ("0.2.0\r\n" matches), a build-metadata suffix counts
// as a different version, and only a marker that is not text is left in place.
TEST_P(UpdateMarker, TellsAFinishedUpdateOnceAndGoes) {
    qm::testing::TempDir dir;
    const auto& c = GetParam();
    const auto marker = dir.path() / "update-pending.txt";
    if (c.file) std::ofstream(marker, std::ios::binary) << *c.file;
    EXPECT_EQ(read_update_marker(dir.path(), "0.2.0"), c.just_updated);
    EXPECT_EQ(std::filesystem::exists(marker), c.file_left);
}

// The name lambda makes each case's name its test name, so names must stay unique and be valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateMarker,
    ::testing::Values(MarkerCase{"no_marker", std::nullopt, std::nullopt, false},
                      MarkerCase{"running_version", "0.2.0\r\n", "0.2.0", false},
                      MarkerCase{"other_version", "0.2.1", std::nullopt, false},
                      MarkerCase{"build_metadata_differs", "0.2.0+7", std::nullopt, false},
                      MarkerCase{"empty", "", std::nullopt, false},
                      MarkerCase{"not_text", "0.2.\xff", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Leading and trailing spaces go here too, so " dev-build \n" matches "dev-build".
TEST(UpdateMarker, VersionsThatAreNotSemanticCompareAsText) {
    qm::testing::TempDir dir;
    std::ofstream(dir.path() / "update-pending.txt") << " dev-build \n";
    EXPECT_EQ(read_update_marker(dir.path(), "dev-build"), "dev-build");
}

class LeftSystemProxy : public ::testing::Test {
protected:
    // The user's own proxy server and enable flag are put in before any switch, so a restore has a
    // known value to bring back.
    LeftSystemProxy() {
        std::ofstream(dir.path() / "settings.json") << "{}";
        store = std::make_shared<FileSettingsStore>(dir.path() / "settings.json");
        proxy = std::make_shared<WindowsSystemProxy>(dir.path() / "data", store);
        store->put(kProxyServer, RegistryValue::string("proxy.corp:3128"));
        store->put(kProxyEnable, RegistryValue::dword(1));
    }
    void left_by_a_crash() {
        ASSERT_TRUE(proxy->apply({"127.0.0.1", 21001, {}}));
        ASSERT_TRUE(entry.write("/opt/quillmark/quillmark"));
    }
    // Declared first because the constructor's store and proxy take paths under it.
    qm::testing::TempDir dir;
    std::shared_ptr<FileSettingsStore> store;
    std::shared_ptr<WindowsSystemProxy> proxy;
    // The real entry for this user, not one under the temporary folder; a case that leaves it must
    // clear it.
    RecoveryRunOnce entry = RecoveryRunOnce::for_user();
};

TEST_F(LeftSystemProxy, IsPutBackAndTheEntryGoes) {
    ASSERT_NO_FATAL_FAILURE(left_by_a_crash());
    EXPECT_TRUE(restore_left_system_proxy(*proxy));
    EXPECT_EQ(store->value(kProxyServer), RegistryValue::string("proxy.corp:3128"));
    EXPECT_FALSE(proxy->has_recovery());
    EXPECT_FALSE(entry.exists());
}

TEST_F(LeftSystemProxy, AFailedRestoreKeepsTheEntryForTheNextLogon) {
    ASSERT_NO_FATAL_FAILURE(left_by_a_crash());
    // The store is made to fail while the restore runs, then set back with 0 so the checks below
    // can read it.
    store->fail_change(1, true);
    EXPECT_FALSE(restore_left_system_proxy(*proxy));
    store->fail_change(0);
    EXPECT_TRUE(proxy->has_recovery());
    EXPECT_TRUE(entry.exists());
    // The entry must survive the failed restore but would otherwise stay on this user's account
    // after the test.
    entry.clear();
}

// The saved setting is lost: what points at this machine is switched off and the log says why,
// but the start-up must not tell the user that their setting is back.
TEST_F(LeftSystemProxy, AnUnreadableFileIsNoRestore) {
    ASSERT_NO_FATAL_FAILURE(left_by_a_crash());
    // The saved setting is replaced by text that is not JSON; the logs are captured before the
    // restore so its lines are seen.
    ASSERT_TRUE(write_file_atomic(proxy->recovery_path(), "{oops"));
    test::LogCapture sysproxy_log("sysproxy");
    test::LogCapture app_log("app");
    EXPECT_FALSE(restore_left_system_proxy(*proxy));
    EXPECT_EQ(store->value(kProxyEnable), RegistryValue::dword(0));
    EXPECT_FALSE(proxy->has_recovery());
    EXPECT_FALSE(entry.exists());
    EXPECT_TRUE(std::ranges::any_of(sysproxy_log.lines(), [](const std::string& line) {
        return line.starts_with("the saved proxy setting could not be read");
    }));
    EXPECT_FALSE(app_log.has("restored system proxy left by a previous session"));
}

// An entry with no saved setting behind it is removed, and the settings are never touched (no
// change notifications).
TEST_F(LeftSystemProxy, NothingLeftNothingRestoredAndAStaleEntryGoes) {
    ASSERT_TRUE(entry.write("/opt/quillmark/quillmark"));
    EXPECT_FALSE(restore_left_system_proxy(*proxy));
    EXPECT_EQ(store->notifications(), 0);
    EXPECT_FALSE(entry.exists());
}

// The first flag makes the window show whatever the other two say; without it, either of the other
// two hides it.
TEST(ShowAtStart, JustUpdatedBeatsMinimized) {
    EXPECT_TRUE(show_window_at_start(false, false, false));
    EXPECT_FALSE(show_window_at_start(false, true, false));
    EXPECT_FALSE(show_window_at_start(false, false, true));
    EXPECT_TRUE(show_window_at_start(true, true, true));
}

} // namespace
} // namespace qm::app

namespace qm::app {
namespace {

// Only an Exec whose program matches the path exactly moves: quoted paths may hold spaces,
// unquoted ones end at the first space, and case counts.
TEST(AutostartMigration, MovesOnlyAnEntryOfThisProgram) {
    qm::testing::TempDir dir;
    const auto legacy = dir.path() / "Quillmark.desktop";
    struct Case {
        std::string exec;
        bool moved;
    };
    const std::vector<Case> cases = {
        {R"("/opt/Quill mark/quillmark" --minimized)", true},
        {"/opt/Quill", false}, // unquoted: up to the first space
        {R"("/OPT/Quill mark/quillmark")", false},
        {R"("/opt/Quill mark/quillmark-old" --minimized)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        std::ofstream(legacy) << "[Desktop Entry]\nType=Application\nExec=" << c.exec << "\n";
        qm::platform::XdgAutostart autostart(dir.path(), "/opt/Quill mark/quillmark");
        migrate_autostart_entry(dir.path(), "/opt/Quill mark/quillmark", autostart);
        EXPECT_EQ(!std::filesystem::exists(legacy), c.moved);
        EXPECT_EQ(autostart.is_enabled(), c.moved);
        // The new entry is removed so the next case starts with autostart off.
        std::filesystem::remove(autostart.entry_path());
    }
    std::filesystem::remove(legacy);
    qm::platform::XdgAutostart autostart(dir.path(), "/opt/q");
    migrate_autostart_entry(dir.path(), "/opt/q", autostart); // no entry at all
    EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(AutostartMigration, AFailedNewEntryKeepsTheOldOne) {
    qm::testing::TempDir dir;
    const auto legacy = dir.path() / "Quillmark.desktop";
    std::ofstream(legacy) << "[Desktop Entry]\nType=Application\nExec=/opt/q --minimized\n";
    qm::platform::XdgAutostart autostart(dir.path(), "/opt/q");
    // A folder where the new entry goes: writing it fails whoever runs the test.
    std::filesystem::create_directories(autostart.entry_path() / "x");
    migrate_autostart_entry(dir.path(), "/opt/q", autostart);
    EXPECT_TRUE(std::filesystem::exists(legacy));
}

// Leading spaces are skipped, a quoted path is taken even without its closing quote, and an
// unquoted one ends at the first space.
TEST(AutostartMigration, ExecProgram) {
    EXPECT_EQ(exec_program(R"(  "/a b/c" --x)"), "/a b/c");
    EXPECT_EQ(exec_program(R"("/a b/c)"), "/a b/c");
    EXPECT_EQ(exec_program("/a/b --x"), "/a/b");
    EXPECT_EQ(exec_program("/a/b"), "/a/b");
}

} // namespace
} // namespace qm::app
