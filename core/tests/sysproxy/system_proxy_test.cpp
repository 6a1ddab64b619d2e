/*
 * Tests WindowsSystemProxy over a file-backed settings store in a fresh temporary folder. apply
 * first saves the current WinInet values to a recovery file under the data folder, then writes
 * values that point the system at a loopback port. restore puts the saved values back only while
 * the current ones still look like ours, and then deletes the file. Further tests cover unreadable
 * files, later changes by the user, failures injected into the store (with and without a working
 * rollback), an unsupported store, and the process lock that serialises apply across processes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "peers/child_process.hpp"
#include "store_fixture.hpp"
#include "sysproxy/process_lock.hpp"
#include "sysproxy/windows_system_proxy.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace qm::test {
namespace {

const ProxyConfig kConfig{"127.0.0.1", 21001, {" localhost", "localhost", "", "127.0.0.1"}};

// Every test shares one store and one proxy whose data folder is dir/data; the recovery and lock
// paths come from the proxy, not from the fixture.
class SystemProxyTest : public FileStoreTest {
protected:
    void SetUp() override {
        FileStoreTest::SetUp();
        proxy = std::make_unique<WindowsSystemProxy>(data_dir(), store);
    }
    std::filesystem::path data_dir() const { return dir.path() / "data"; }
    std::filesystem::path recovery() const { return proxy->recovery_path(); }
    bool recovery_exists() const { return std::filesystem::exists(recovery()); }
    // Creates the data folder so that a hand-made recovery file sits where restore looks for it.
    void write_recovery(const std::string& text) {
        std::filesystem::create_directories(data_dir());
        ASSERT_TRUE(write_file_atomic(recovery(), text));
    }

    std::unique_ptr<WindowsSystemProxy> proxy;
};

TEST_F(SystemProxyTest, ApplySavesTheSettingThenPointsTheSystemAtThePort) {
    seed_user_setting();
    auto before = all();
    ASSERT_TRUE(proxy->apply(kConfig));

    auto values = all();
    // After apply: enable is 1, the server is host:port, the override comes from the cleaned
    // bypass list and the script URL is removed.
    EXPECT_EQ(values.at(kProxyEnable), RegistryValue::dword(1));
    EXPECT_EQ(values.at(kProxyServer), text("127.0.0.1:21001"));
    EXPECT_EQ(values.at(kProxyOverride), text("localhost;127.0.0.1"));
    EXPECT_FALSE(values.contains(kAutoConfigUrl));
    // One change notification per apply, not one per value.
    EXPECT_EQ(store->notifications(), 1);

    auto file = read_recovery_file(recovery());
    ASSERT_TRUE(file && file->has_value());
    const RecoveryFile& saved = **file;
    EXPECT_EQ(saved.version, 1u);
    // The snapshot holds the values from before apply, including the disabled enable flag.
    EXPECT_EQ(saved.snapshot,
              (WinInetValues{0u, "proxy.corp.example:8080", "*.corp.example;<local>",
                             "http://wpad.corp.example/proxy.pac"}));
    EXPECT_EQ(saved.applied, kConfig); // exactly as passed, not cleaned up
    // owner_pid is the process that applied.
    EXPECT_EQ(saved.owner_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(UtcTime::parse_rfc3339(saved.created_at));
    // created_at is written in UTC with an explicit +00:00 offset.
    EXPECT_TRUE(saved.created_at.ends_with("+00:00"));
    EXPECT_FALSE(saved.native);

    struct stat st {};
    ASSERT_EQ(::stat(recovery().c_str(), &st), 0);
    // The file is readable by its owner only (0600) and its folder by the owner only (0700).
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No ".tmp" file is left behind, so the atomic write finished its rename.
    EXPECT_FALSE(std::filesystem::exists(recovery().string() + ".tmp"));
    EXPECT_TRUE(proxy->has_recovery());
}

TEST_F(SystemProxyTest, TwoAppliesThenRestoreGiveBackTheSettingFromBeforeTheFirst) {
    // A string "ProxyEnable" reads as absent, so the restore deletes it.
    seed({{kProxyEnable, text("1")},
          {kProxyServer, text("proxy.corp.example:8080")},
          {kAutoConfigUrl, raw(RegistryType::ExpandString, "http://wpad/p.pac")}});
    ASSERT_TRUE(proxy->apply({"127.0.0.1", 21001, {}}));
    // The second apply keeps the first snapshot, so restore gives back the seeded values rather
    // than the state after the first apply.
    ASSERT_TRUE(proxy->apply({"127.0.0.1", 21002, {"a"}}));
    EXPECT_EQ(all().at(kProxyServer), text("127.0.0.1:21002"));

    auto restored = proxy->restore();
    ASSERT_TRUE(restored) << restored.error().detail;
    EXPECT_EQ(*restored, RestoreOutcome::PutBack);
    auto values = all();
    EXPECT_FALSE(values.contains(kProxyEnable));
    EXPECT_EQ(values.at(kProxyServer), text("proxy.corp.example:8080"));
    // ProxyOverride was absent before the first apply, so restore deletes the one apply wrote.
    EXPECT_FALSE(values.contains(kProxyOverride));
    // The value was seeded as ExpandString and comes back as a plain string, so the restore does
    // not keep the original type.
    EXPECT_EQ(values.at(kAutoConfigUrl), text("http://wpad/p.pac"));
    EXPECT_FALSE(recovery_exists());
    EXPECT_FALSE(proxy->has_recovery());
}

TEST_F(SystemProxyTest, RestoreWithoutRecoveryFileTouchesNothing) {
    seed({{kProxyEnable, RegistryValue::dword(1)}, {kProxyServer, text("127.0.0.1:21001")}});
    auto before = all();
    auto restored = proxy->restore();
    ASSERT_TRUE(restored);
    // With no file, restore succeeds with NoFile, changes no value, sends no notification and does
    // not create the data folder.
    EXPECT_EQ(*restored, RestoreOutcome::NoFile);
    EXPECT_EQ(all(), before);
    EXPECT_EQ(store->notifications(), 0);
    EXPECT_FALSE(std::filesystem::exists(data_dir())); // nor creates the data folder
}

// recovery_text is written as the recovery file, proxy_server is seeded as the current server, and
// expect_disabled says whether restore must switch it off.
struct BrokenCase {
    const char* name;
    std::string recovery_text;
    std::string proxy_server;
    bool expect_disabled;
};

class BrokenRecoveryFile : public SystemProxyTest,
                           public ::testing::WithParamInterface<BrokenCase> {};

// An unreadable file gives no old setting to put back. restore then switches the proxy off only if
// it points at this machine, keeps the server text, and moves the file to bad_path.
TEST_P(BrokenRecoveryFile, RestoreSwitchesOffOnlyALoopbackProxyAndDeletesTheFile) {
    seed({{kProxyEnable, RegistryValue::dword(1)},
          {kProxyServer, text(GetParam().proxy_server)},
          {kAutoConfigUrl, text("http://x/p.pac")}});
    write_recovery(GetParam().recovery_text);
    auto restored = proxy->restore();
    ASSERT_TRUE(restored) << restored.error().detail;
    // Unreadable is a successful outcome, not an error.
    EXPECT_EQ(*restored, RestoreOutcome::Unreadable);
    EXPECT_FALSE(recovery_exists());
    // Kept for whoever looks into it; a later start has nothing left to restore.
    EXPECT_EQ(read_file(proxy->bad_path()), GetParam().recovery_text);
    // The file was moved away, so a second restore finds nothing.
    EXPECT_EQ(proxy->restore(), RestoreOutcome::NoFile);
    auto values = all();
    EXPECT_EQ(values.at(kProxyServer), text(GetParam().proxy_server));
    if (GetParam().expect_disabled) {
        EXPECT_EQ(values.at(kProxyEnable), RegistryValue::dword(0));
        EXPECT_FALSE(values.contains(kAutoConfigUrl));
    } else {
        EXPECT_EQ(values.at(kProxyEnable), RegistryValue::dword(1));
        EXPECT_TRUE(values.contains(kAutoConfigUrl));
    }
}

// Valid JSON with every field except ownerPid, so a missing field counts as unreadable just as
// broken JSON does.
const std::string kNoOwnerPid =
    R"({"version":1,"snapshot":{},"applied":{"host":"h","port":1,"bypass":[]},"createdAt":"x"})";

// Loopback servers in IPv4 and bracketed IPv6 form are switched off and lose the script; a remote
// server stays on with its script.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenRecoveryFile,
    ::testing::Values(BrokenCase{"broken_json_loopback", "{oops", "127.0.0.1:21001", true},
                      BrokenCase{"no_owner_pid_loopback", kNoOwnerPid, "[::1]:9", true},
                      BrokenCase{"broken_json_remote", "{oops", "proxy.example:80", false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a restore finds when it comes later than the switch: the saved setting goes back only
// over what is still ours; a setting the user chose since then stands.
struct LaterCase {
    const char* name;
    // The values written into the store after apply, as if something had changed them before the
    // restore.
    WinInetValues now;
    bool foreign_file; // a valid file whose values came from elsewhere
    RestoreOutcome expected;
};

class RestoreLater : public SystemProxyTest, public ::testing::WithParamInterface<LaterCase> {};

TEST_P(RestoreLater, PutsTheSavedSettingBackOnlyOverOurs) {
    seed_user_setting();
    // The user's values are read before apply, so a PutBack must restore them exactly.
    const WinInetValues users = *read_wininet_values(*store);
    if (GetParam().foreign_file) {
        // A valid file whose applied port (9999) and snapshot match nothing in the store, so the
        // current values are not recognised as ours.
        RecoveryFile file;
        file.snapshot = {0u, std::nullopt, std::nullopt, "http://elsewhere/p.pac"};
        file.applied = {"127.0.0.1", 9999, {}};
        file.created_at = "2026-12-01T00:00:00+00:00";
        write_recovery(recovery_file_text(file));
    } else {
        ASSERT_TRUE(proxy->apply(kConfig));
    }
    ASSERT_TRUE(write_wininet_values(*store, GetParam().now));

    auto restored = proxy->restore();
    ASSERT_TRUE(restored) << restored.error().detail;
    EXPECT_EQ(*restored, GetParam().expected);
    // On PutBack the user's values return; on UserChanged the values found stay as they are.
    // Either way the file is deleted.
    EXPECT_EQ(*read_wininet_values(*store),
              GetParam().expected == RestoreOutcome::PutBack ? users : GetParam().now);
    EXPECT_FALSE(recovery_exists());
}

// The exact values apply writes for kConfig.
const WinInetValues kOurs = values_for(kConfig);
const WinInetValues kUsers{0u, "proxy.corp.example:8080", "*.corp.example;<local>",
                           "http://wpad.corp.example/proxy.pac"};

// The values count as ours when they equal our values, when one protocol entry among the user's
// points at our port, when only the enable flag was switched, or when nothing was switched yet. A
// different server, a newly chosen script, or a foreign file whose port is not in use all count as
// the user's change.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreLater,
    ::testing::Values(
        LaterCase{"pointing_at_us", kOurs, false, RestoreOutcome::PutBack},
        LaterCase{"at_us_in_one_protocol_among_the_users",
                  {1u, "http=127.0.0.1:21001;socks=socks.home:1080", "mine", std::nullopt},
                  false,
                  RestoreOutcome::PutBack},
        LaterCase{"partly_switched",
                  {1u, kUsers.proxy_server, kUsers.proxy_override, kUsers.auto_config_url},
                  false,
                  RestoreOutcome::PutBack},
        LaterCase{"not_switched_yet", kUsers, false, RestoreOutcome::PutBack},
        LaterCase{"user_chose_a_proxy_since",
                  {1u, "home.proxy:3128", kOurs.proxy_override, std::nullopt},
                  false,
                  RestoreOutcome::UserChanged},
        LaterCase{"user_switched_our_proxy_off_and_chose_a_script",
                  {0u, kOurs.proxy_server, kOurs.proxy_override, "http://home/p.pac"},
                  false,
                  RestoreOutcome::UserChanged},
        LaterCase{"foreign_file",
                  {1u, kUsers.proxy_server, kUsers.proxy_override, std::nullopt},
                  true,
                  RestoreOutcome::UserChanged}),
    [](const auto& info) { return std::string(info.param.name); });

// Moving the switch to another key's port rewrites the file before the setting: a crash between
// the two leaves the setting at the first port, which is still ours.
TEST_F(SystemProxyTest, AMoveToAnotherPortCutShortIsStillOursToRestore) {
    seed_user_setting();
    const auto users = all();
    ASSERT_TRUE(proxy->apply(kConfig));
    // Every change from the first on fails, so both the move's writes and its rollback fail.
    store->fail_change(1, true); // neither the move nor its rollback gets through
    ASSERT_FALSE(proxy->apply({"127.0.0.1", 21002, {}}));
    // Zero turns the injected failures off.
    store->fail_change(0);
    ASSERT_EQ(all().at(kProxyServer), text("127.0.0.1:21001"));
    auto file = read_recovery_file(recovery());
    ASSERT_TRUE(file && *file);
    // The file was rewritten for 21002 before the settings change, and earlier_applied still lists
    // 21001, so restore recognises the unchanged setting as ours.
    EXPECT_EQ((*file)->applied.port, 21002);
    EXPECT_EQ((*file)->earlier_applied, std::vector<ProxyConfig>{kConfig});

    EXPECT_EQ(proxy->restore(), RestoreOutcome::PutBack);
    EXPECT_EQ(all(), users);
}

// Two moves in a row that fail, rollbacks included: the setting stays at the first port, which
// the file must still know as ours.
TEST_F(SystemProxyTest, TwoFailedMovesInARowThenARestoreGiveTheSettingBack) {
    seed_user_setting();
    const auto users = all();
    ASSERT_TRUE(proxy->apply(kConfig));
    store->fail_change(1, true);
    ASSERT_FALSE(proxy->apply({"127.0.0.1", 21002, {}}));
    ASSERT_FALSE(proxy->apply({"127.0.0.1", 21003, {}}));
    store->fail_change(0);
    ASSERT_EQ(all().at(kProxyServer), text("127.0.0.1:21001"));
    auto file = read_recovery_file(recovery());
    ASSERT_TRUE(file && *file);
    // applied is the last attempted port, and earlier_applied keeps every earlier one in order, so
    // the 21001 still in the settings stays recognisable.
    EXPECT_EQ((*file)->applied.port, 21003);
    EXPECT_EQ((*file)->earlier_applied,
              (std::vector<ProxyConfig>{kConfig, ProxyConfig{"127.0.0.1", 21002, {}}}));

    EXPECT_EQ(proxy->restore(), RestoreOutcome::PutBack);
    EXPECT_EQ(all(), users);
    EXPECT_FALSE(recovery_exists());
}

// An unreadable existing file is not a reason to fail: apply takes the current values as the
// snapshot.
TEST_F(SystemProxyTest, ApplyOverAnUnreadableRecoveryFileTakesTheCurrentValues) {
    seed_user_setting();
    write_recovery("{oops");
    ASSERT_TRUE(proxy->apply(kConfig));
    auto file = read_recovery_file(recovery());
    ASSERT_TRUE(file && file->has_value());
    EXPECT_EQ((*file)->snapshot.proxy_server, "proxy.corp.example:8080");
}

// Unlike restore, restore_and_clear also switches off a loopback proxy when there is no file,
// while still reporting NoFile.
TEST_F(SystemProxyTest, RestoreAndClearSwitchesOffALoopbackProxyWithoutRecoveryFile) {
    seed({{kProxyEnable, RegistryValue::dword(1)}, {kProxyServer, text("127.0.0.1:21001")}});
    auto result = proxy->restore_and_clear();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, RestoreOutcome::NoFile);
    EXPECT_EQ(all().at(kProxyEnable), RegistryValue::dword(0));
}

// After putting the saved values back, the clear step sees that they point at this machine too,
// and switches the proxy off while keeping the server text.
TEST_F(SystemProxyTest, RestoreAndClearAfterRestoringStillClearsALoopbackSnapshot) {
    // The saved setting itself pointed at a loopback proxy (left by some earlier tool).
    seed({{kProxyEnable, RegistryValue::dword(1)}, {kProxyServer, text("localhost:8888")}});
    ASSERT_TRUE(proxy->apply(kConfig));
    auto result = proxy->restore_and_clear();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, RestoreOutcome::PutBack);
    EXPECT_EQ(all().at(kProxyEnable), RegistryValue::dword(0));
    EXPECT_EQ(all().at(kProxyServer), text("localhost:8888"));
    EXPECT_FALSE(recovery_exists());
}

// Partial failures: what is left in the settings and on disk.
struct FailureCase {
    const char* name;
    // apply's changes come in the order ProxyEnable, ProxyServer, ProxyOverride, then the delete
    // of AutoConfigURL as the fourth.
    int fail_nth;   // the n-th set/remove from the start of apply fails
    bool and_later; // ...and every one after it (the rollback fails too)
    bool keeps_file;
};

class ApplyFailure : public SystemProxyTest, public ::testing::WithParamInterface<FailureCase> {};

// A failed change makes apply roll back to the seeded values and delete the file. When the
// rollback fails too, the file stays as the only record of the user's setting.
TEST_P(ApplyFailure, LeavesTheUserSettingOrItsRecoveryFile) {
    seed_user_setting();
    auto before = all();
    store->fail_change(GetParam().fail_nth, GetParam().and_later);
    auto applied = proxy->apply(kConfig);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, SysProxyError::Kind::Io);
    EXPECT_EQ(recovery_exists(), GetParam().keeps_file);
    store->fail_change(0);
    if (!GetParam().keeps_file) {
        EXPECT_EQ(all(), before); // rolled back
        return;
    }
    // The rollback failed too: the file is the only record left, and a later restore uses it.
    EXPECT_NE(all(), before);
    auto restored = proxy->restore();
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, RestoreOutcome::PutBack);
    EXPECT_EQ(all(), before);
    EXPECT_FALSE(recovery_exists());
}

// rollback_fails_too: enable is written, the server fails, and so does every rollback step.
// nothing_written: the very first change fails, so no value changed and the file is removed.
INSTANTIATE_TEST_SUITE_P(Cases, ApplyFailure,
                         ::testing::Values(FailureCase{"first_write", 1, false, false},
                                           FailureCase{"third_write", 3, false, false},
                                           FailureCase{"last_delete", 4, false, false},
                                           FailureCase{"rollback_fails_too", 2, true, true},
                                           // Nothing was changed, so there is nothing to keep.
                                           FailureCase{"nothing_written", 1, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemProxyTest, ApplyChangesNothingWhenTheSettingsCannotBeOpened) {
    seed_user_setting();
    // With the store unopenable, apply fails before writing any recovery file.
    store->fail_open(true);
    auto applied = proxy->apply(kConfig);
    ASSERT_FALSE(applied);
    // rfind at position 0 is a starts-with check on the displayed text of the file I/O error.
    EXPECT_EQ(applied.error().display().rfind("lỗi đọc/ghi file khôi phục: ", 0), 0u);
    EXPECT_FALSE(recovery_exists());
}

TEST_F(SystemProxyTest, ApplyChangesNothingWhenTheRecoveryFileCannotBeWritten) {
    seed_user_setting();
    auto before = all();
    std::filesystem::create_directories(data_dir());
    // A folder at the recovery path makes the file write fail. Since the file is written before
    // the settings, no value changes and no notification is sent.
    std::filesystem::create_directory(recovery()); // a folder where the file should go
    ASSERT_FALSE(proxy->apply(kConfig));
    EXPECT_EQ(all(), before);
    EXPECT_EQ(store->notifications(), 0);
}

TEST_F(SystemProxyTest, AFailedRestoreKeepsTheFileAndALaterOneSucceeds) {
    seed_user_setting();
    auto before = all();
    ASSERT_TRUE(proxy->apply(kConfig));
    // Only the second change fails once. restore keeps the file, and the next restore is not hit
    // by that failure and puts the values back.
    store->fail_change(2);
    EXPECT_FALSE(proxy->restore());
    EXPECT_TRUE(recovery_exists());
    auto again = proxy->restore();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, RestoreOutcome::PutBack);
    EXPECT_EQ(all(), before);
}

// Over an unsupported store, apply fails with Unsupported and creates no data folder. restore
// still succeeds with NoFile, but restore_and_clear fails, since nothing could be switched off.
TEST(UnsupportedSystemProxy, RefusesEveryChangeAndWritesNothing) {
    qm::testing::TempDir dir;
    WindowsSystemProxy proxy(dir.path() / "data",
                             std::make_shared<UnsupportedSettingsStore>("no desktop settings"));
    EXPECT_FALSE(proxy.supported());
    auto applied = proxy.apply(kConfig);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, SysProxyError::Kind::Unsupported);
    EXPECT_EQ(applied.error().display(), "hệ điều hành này chưa hỗ trợ đặt proxy hệ thống");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
    auto restored = proxy.restore();
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, RestoreOutcome::NoFile);
    // "Fix Internet" cannot claim to have switched anything off.
    auto cleared = proxy.restore_and_clear();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().kind, SysProxyError::Kind::Unsupported);
}

TEST_F(SystemProxyTest, AnotherProcessHoldingTheLockMakesApplyWait) {
    seed_user_setting();
    std::filesystem::create_directories(data_dir());
    auto held = std::filesystem::path(proxy->lock_path().string() + ".held");
    // The child takes the lock through sysproxy_tool and marks that with the .held file, which is
    // polled for up to about five seconds.
    qm::testing::ChildProcess holder(
        {{QM_SYSPROXY_TOOL, "hold-lock", proxy->lock_path().string()}});
    for (int i = 0; i < 500 && !std::filesystem::exists(held); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(held));
    EXPECT_FALSE(ProcessLock::try_acquire(proxy->lock_path()));

    auto applying = std::async(std::launch::async, [&] { return proxy->apply(kConfig); });
    // While the lock is held, apply blocks (still waiting after 300 ms) and has written no
    // recovery file.
    EXPECT_EQ(applying.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(recovery_exists());
    // Killing the holder releases its lock, so the waiting apply proceeds.
    holder.kill_now();
    ASSERT_TRUE(applying.get());
    EXPECT_TRUE(recovery_exists());
    // apply gives the lock back when it returns.
    EXPECT_TRUE(ProcessLock::try_acquire(proxy->lock_path()));
}

} // namespace
} // namespace qm::test
