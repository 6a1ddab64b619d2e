#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>

#include "app/entry.hpp"
#include "peers/child_process.hpp"
#include "peers/temp_dir.hpp"
#include "shell/single_instance.hpp"
#include "sysproxy/guardian_spawn.hpp"
#include "sysproxy/recovery_run_once.hpp"
#include "test_env.hpp"
#include "util/file.hpp"
#include "util/folders.hpp"

namespace qm::app {
namespace {

using Kind = EntryMode::Kind;

struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    EntryMode expected;
};

class ParseEntryMode : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseEntryMode, DecidesFromTheArgumentsAlone) {
    EXPECT_EQ(parse_entry_mode(GetParam().args), GetParam().expected);
}

const EntryMode kQuit{.kind = Kind::Quit};
const EntryMode kNormal{};

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseEntryMode,
    ::testing::Values(
        ParseCase{"no_argument_at_all", {}, kNormal},
        ParseCase{"program_path_only", {"/usr/bin/quillmark"}, kNormal},
        ParseCase{"minimized", {"q", "--minimized"}, kNormal},
        ParseCase{"guardian", {"q", "--qm-guardian", "1234", "/d"}, {Kind::Guardian, 1234, "/d"}},
        ParseCase{
            "guardian_plus_sign", {"q", "--qm-guardian", "+7", "/d"}, {Kind::Guardian, 7, "/d"}},
        ParseCase{"guardian_largest_id",
                  {"q", "--qm-guardian", "4294967295", "/d"},
                  {Kind::Guardian, 4294967295u, "/d"}},
        ParseCase{"guardian_leading_zeros",
                  {"q", "--qm-guardian", "007", "/d"},
                  {Kind::Guardian, 7, "/d"}},
        ParseCase{
            "guardian_first_argument", {"--qm-guardian", "5", "/d"}, {Kind::Guardian, 5, "/d"}},
        ParseCase{"arguments_after_folder_ignored",
                  {"q", "--qm-guardian", "5", "/d", "--qm-recover", "x"},
                  {Kind::Guardian, 5, "/d"}},
        ParseCase{"folder_used_as_given",
                  {"q", "--qm-guardian", "5", "rel/../x y"},
                  {Kind::Guardian, 5, "rel/../x y"}},
        ParseCase{"first_guardian_flag_counts",
                  {"q", "--qm-guardian", "x", "--qm-guardian", "5", "/d"},
                  kQuit},
        ParseCase{"id_too_large", {"q", "--qm-guardian", "4294967296", "/d"}, kQuit},
        ParseCase{
            "id_far_too_large", {"q", "--qm-guardian", "99999999999999999999999", "/d"}, kQuit},
        ParseCase{"id_negative", {"q", "--qm-guardian", "-5", "/d"}, kQuit},
        ParseCase{"id_lone_plus", {"q", "--qm-guardian", "+", "/d"}, kQuit},
        ParseCase{"id_lone_minus", {"q", "--qm-guardian", "-", "/d"}, kQuit},
        ParseCase{"id_empty", {"q", "--qm-guardian", "", "/d"}, kQuit},
        ParseCase{"id_with_letter", {"q", "--qm-guardian", "12a", "/d"}, kQuit},
        ParseCase{"id_with_space", {"q", "--qm-guardian", " 12", "/d"}, kQuit},
        ParseCase{"id_double_plus", {"q", "--qm-guardian", "++1", "/d"}, kQuit},
        ParseCase{"folder_in_place_of_id", {"q", "--qm-guardian", "/d"}, kQuit},
        ParseCase{"id_without_folder", {"q", "--qm-guardian", "5"}, kQuit},
        ParseCase{"guardian_alone", {"q", "--qm-guardian"}, kQuit},
        ParseCase{"recover_with_bad_guardian_tail",
                  {"q", "--qm-recover", "--qm-guardian", "x", "/d"},
                  kQuit},
        ParseCase{"recover_with_guardian",
                  {"q", "--qm-recover", "--qm-guardian", "9", "/d"},
                  {Kind::Guardian, 9, "/d"}},
        ParseCase{"recover", {"q", "--qm-recover"}, {Kind::Recover}},
        ParseCase{"recover_anywhere", {"q", "--minimized", "--qm-recover"}, {Kind::Recover}},
        ParseCase{
            "flags_are_case_sensitive", {"q", "--QM-RECOVER", "--Qm-Guardian", "1", "/d"}, kNormal},
        ParseCase{"flag_must_be_whole", {"q", "--qm-recover=1", "--qm-guardian2"}, kNormal}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The real program in guardian and recover mode, over GNOME's proxy settings in a keyfile.

std::string gsettings_get(const std::string& schema, const char* key,
                          const std::map<std::string, std::string>& env) {
    auto r = qm::testing::run_command({"gsettings", "get", schema, key}, env);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    while (!r.output.empty() && r.output.back() == '\n')
        r.output.pop_back();
    return r.output;
}

void gsettings_set(const std::string& schema, const char* key, const char* value,
                   const std::map<std::string, std::string>& env) {
    auto r = qm::testing::run_command({"gsettings", "set", schema, key, value}, env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

const std::string kProxy = "org.gnome.system.proxy";
const std::string kHttp = "org.gnome.system.proxy.http";

// Every path under `root` with its contents: what "changes nothing" compares.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        auto rel = entry.path().lexically_relative(root).string();
        files[rel] = entry.is_regular_file() ? read_file(entry.path()).value_or("?") : "<dir>";
    }
    return files;
}

bool exited_zero(std::optional<int> status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Whether `pid` holds a process descriptor open: the guardian is then in its wait.
bool holds_pidfd(pid_t pid) {
    std::error_code error;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        auto target = std::filesystem::read_symlink(fd.path(), error);
        if (!error && target.string() == "anon_inode:[pidfd]") return true;
    }
    return false;
}

class EntryModes : public ::testing::Test {
protected:
    void SetUp() override {
        env = qm::test::separate_settings_env(dir.path());
        env["HOME"] = (dir.path() / "home").string();
        env["XDG_STATE_HOME"] = (dir.path() / "state").string();
        std::filesystem::create_directories(dir.path() / "home");
        std::filesystem::create_directories(dir.path() / "state");
        data = dir.path() / "config" / std::string(kAppIdentifier);
        entry = std::make_unique<RecoveryRunOnce>(dir.path() / "config" / "autostart");
    }

    // The user's own setting, then a client that points the system at its port, writes its
    // logon entry and is killed.
    void client_applied_and_died() {
        gsettings_set(kProxy, "mode", "'manual'", env);
        gsettings_set(kHttp, "host", "'proxy.corp.example'", env);
        gsettings_set(kHttp, "port", "3128", env);
        auto out = dir.path() / "client.out";
        qm::testing::ChildProcess client(
            {{QM_SYSPROXY_TOOL, "apply-and-wait", data.string(), "21007"}, env, out, {}});
        bool applied = false;
        for (int i = 0; i < 1000 && !applied; ++i) {
            auto text = read_file(out);
            applied = text && text->find("applied") != std::string::npos;
            if (!applied) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(applied) << read_file(out).value_or("");
        ASSERT_TRUE(entry->write(QM_PROGRAM));
        client.kill_now();
        ASSERT_EQ(gsettings_get(kHttp, "port", env), "21007");
        ASSERT_TRUE(std::filesystem::exists(data / "recovery.json"));
    }

    void expect_user_setting_back() {
        EXPECT_EQ(gsettings_get(kProxy, "mode", env), "'manual'");
        EXPECT_EQ(gsettings_get(kHttp, "host", env), "'proxy.corp.example'");
        EXPECT_EQ(gsettings_get(kHttp, "port", env), "3128");
        EXPECT_FALSE(std::filesystem::exists(data / "recovery.json"));
    }

    void expect_silent_run(const qm::testing::CommandResult& r) {
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.output, "");
        EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "state")); // no log folder
    }

    // A process id that names no process any more.
    pid_t ended_pid() {
        qm::testing::ChildProcess gone({{"true"}, {}, {}, {}});
        EXPECT_TRUE(gone.wait(std::chrono::seconds(10)));
        return gone.pid();
    }

    qm::testing::CommandResult run_program(std::vector<std::string> args) {
        args.insert(args.begin(), QM_PROGRAM);
        return qm::testing::run_command(args, env);
    }

    qm::testing::TempDir dir;
    std::map<std::string, std::string> env;
    std::filesystem::path data;
    std::unique_ptr<RecoveryRunOnce> entry;
};

TEST_F(EntryModes, GuardianWaitsForItsClientToEndThenGivesTheSettingBack) {
    ASSERT_NO_FATAL_FAILURE(client_applied_and_died());
    qm::testing::ChildProcess watched({{"sleep", "600"}, {}, {}, {}});
    auto out = dir.path() / "guardian.out";
    qm::testing::ChildProcess guardian(
        {{QM_PROGRAM, "--qm-guardian", std::to_string(watched.pid()), data.string()},
         env,
         out,
         {}});
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting && guardian.running(); ++i) {
        waiting = holds_pidfd(guardian.pid());
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waiting);
    // While the client lives, nothing is given back.
    EXPECT_TRUE(guardian.running());
    EXPECT_TRUE(std::filesystem::exists(data / "recovery.json"));
    EXPECT_EQ(gsettings_get(kHttp, "port", env), "21007");
    EXPECT_TRUE(entry->exists());

    watched.stop();
    EXPECT_TRUE(exited_zero(guardian.wait(std::chrono::seconds(30))));
    EXPECT_EQ(read_file(out).value_or("?"), "");
    expect_user_setting_back();
    EXPECT_FALSE(entry->exists());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "state"));
}

TEST_F(EntryModes, GuardianOfAnEndedProcessRecoversAtOnce) {
    ASSERT_NO_FATAL_FAILURE(client_applied_and_died());
    for (auto pid : {std::to_string(ended_pid()), std::string("0"), std::string("4294967295")}) {
        SCOPED_TRACE(pid);
        expect_silent_run(run_program({"--qm-guardian", pid, data.string(), "ignored"}));
        expect_user_setting_back();
        EXPECT_FALSE(entry->exists());
    }
}

TEST_F(EntryModes, GuardianWithoutRecoveryFileLeavesTheEntry) {
    ASSERT_TRUE(entry->write(QM_PROGRAM));
    expect_silent_run(run_program({"--qm-guardian", std::to_string(ended_pid()), data.string()}));
    EXPECT_TRUE(entry->exists());
}

TEST_F(EntryModes, RecoverGivesTheSettingBackFromThePerUserDataFolder) {
    ASSERT_NO_FATAL_FAILURE(client_applied_and_died());
    expect_silent_run(run_program({"--qm-recover"}));
    expect_user_setting_back();
    EXPECT_FALSE(entry->exists());
    // Nothing left: a second run is a quiet no-op.
    expect_silent_run(run_program({"--qm-recover"}));
    EXPECT_EQ(gsettings_get(kHttp, "port", env), "3128");
}

// After the crash the user set their desktop to "no proxy" themselves: the logon's recovery finds
// a setting that no longer points at us and leaves it as the user chose.
TEST_F(EntryModes, RecoverLeavesASettingTheUserChoseAfterTheCrash) {
    ASSERT_NO_FATAL_FAILURE(client_applied_and_died());
    gsettings_set(kProxy, "mode", "'none'", env);
    expect_silent_run(run_program({"--qm-recover"}));
    EXPECT_EQ(gsettings_get(kProxy, "mode", env), "'none'");
    EXPECT_EQ(gsettings_get(kHttp, "host", env), "'127.0.0.1'"); // GNOME keeps what mode ignores
    EXPECT_FALSE(std::filesystem::exists(data / "recovery.json"));
    EXPECT_FALSE(entry->exists());
}

// The saved values are lost: what points at us is switched off, and the file is kept aside.
TEST_F(EntryModes, RecoverKeepsAnUnreadableFileAsideAndSwitchesOffWhatPointsAtUs) {
    ASSERT_NO_FATAL_FAILURE(client_applied_and_died());
    ASSERT_TRUE(write_file_atomic(data / "recovery.json", ""));
    expect_silent_run(run_program({"--qm-recover"}));
    EXPECT_EQ(gsettings_get(kProxy, "mode", env), "'none'");
    EXPECT_FALSE(std::filesystem::exists(data / "recovery.json"));
    EXPECT_EQ(read_file(data / "recovery.json.bad"), "");
    EXPECT_FALSE(entry->exists());
}

TEST_F(EntryModes, AMalformedGuardianTailChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(client_applied_and_died());
    const auto before = snapshot(dir.path());
    const std::vector<std::vector<std::string>> tails = {
        {"--qm-guardian"},
        {"--qm-guardian", "5"},
        {"--qm-guardian", data.string()},
        {"--qm-guardian", "-5", data.string()},
        {"--qm-guardian", "4294967296", data.string()},
        {"--qm-guardian", "5x", data.string()},
        {"--qm-recover", "--qm-guardian", "x", data.string()},
    };
    for (const auto& tail : tails) {
        SCOPED_TRACE(tail.back());
        expect_silent_run(run_program(tail));
        EXPECT_EQ(snapshot(dir.path()), before);
        EXPECT_EQ(gsettings_get(kHttp, "port", env), "21007");
    }
}

TEST_F(EntryModes, AFailedRestoreKeepsTheLogonEntry) {
    // A recovery file that can be neither read nor deleted.
    std::filesystem::create_directories(data / "recovery.json");
    std::ofstream(data / "recovery.json" / "stuck") << "x";
    ASSERT_TRUE(entry->write(QM_PROGRAM));
    expect_silent_run(run_program({"--qm-guardian", std::to_string(ended_pid()), data.string()}));
    EXPECT_TRUE(entry->exists());
    expect_silent_run(run_program({"--qm-recover"}));
    EXPECT_TRUE(entry->exists());
}

TEST_F(EntryModes, GuardianAndRecoverTogetherGiveTheSettingBackOnce) {
    ASSERT_NO_FATAL_FAILURE(client_applied_and_died());
    const auto pid = std::to_string(ended_pid());
    qm::testing::ChildProcess guardian(
        {{QM_PROGRAM, "--qm-guardian", pid, data.string()}, env, dir.path() / "guardian.out", {}});
    qm::testing::ChildProcess recover(
        {{QM_PROGRAM, "--qm-recover"}, env, dir.path() / "recover.out", {}});
    EXPECT_TRUE(exited_zero(guardian.wait(std::chrono::seconds(30))));
    EXPECT_TRUE(exited_zero(recover.wait(std::chrono::seconds(30))));
    EXPECT_EQ(read_file(dir.path() / "guardian.out").value_or("?"), "");
    EXPECT_EQ(read_file(dir.path() / "recover.out").value_or("?"), "");
    expect_user_setting_back();
    EXPECT_FALSE(entry->exists());
}

// A normal start of the real program after a crash: the user's setting comes back before
// anything else, the logon entry goes, and a SIGTERM ends it through the exit path.
TEST_F(EntryModes, ANormalStartPutsBackASettingLeftByACrash) {
    ASSERT_NO_FATAL_FAILURE(client_applied_and_died());
    // A display of our own for the window.
    const int display = 200 + static_cast<int>(::getpid() % 500);
    qm::testing::ChildProcess xvfb({{"Xvfb", ":" + std::to_string(display), "-screen", "0",
                                     "1280x1024x24", "-nolisten", "tcp"},
                                    {},
                                    {},
                                    {}});
    auto env_run = env;
    env_run["DISPLAY"] = ":" + std::to_string(display);
    env_run["QUILLMARK_API_BASE"] = "http://127.0.0.1:9"; // nothing answers there
    env_run["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    env_run["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    if (std::system("bwrap --unshare-all --die-with-parent --bind / / true 2>/dev/null") != 0)
        env_run["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    std::filesystem::create_directories(dir.path() / "run");
    std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
    // The X server is up once its socket exists.
    const auto x_socket = "/tmp/.X11-unix/X" + std::to_string(display);
    for (int i = 0; i < 1000 && !std::filesystem::exists(x_socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(x_socket));
    qm::testing::ChildProcess client({{QM_PROGRAM}, env_run, dir.path() / "client.out", {}});

    const auto logs = dir.path() / "state" / std::string(kAppIdentifier) / "logs";
    auto log_text = [&] {
        std::string all;
        std::error_code error;
        for (const auto& f : std::filesystem::directory_iterator(logs, error))
            all += read_file(f.path()).value_or("");
        return all;
    };
    bool restored = false;
    for (int i = 0; i < 2000 && !restored && client.running(); ++i) {
        restored = log_text().find("restored system proxy left by a previous session") !=
                   std::string::npos;
        if (!restored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(restored) << read_file(dir.path() / "client.out").value_or("") << log_text();
    expect_user_setting_back();
    EXPECT_FALSE(entry->exists());
    EXPECT_NE(log_text().find("  INFO Quillmark Desktop "), std::string::npos);

    auto status = client.stop(std::chrono::seconds(20)); // SIGTERM first
    EXPECT_TRUE(exited_zero(status)) << read_file(dir.path() / "client.out").value_or("");
    EXPECT_NE(log_text().find("  INFO exit\n"), std::string::npos) << log_text();
}

// Every key of the user's setting, as another program reads it.
std::map<std::string, std::string> proxy_setting(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> keys;
    for (const char* key : {"mode", "ignore-hosts", "autoconfig-url"})
        keys[key] = gsettings_get(kProxy, key, env);
    for (const char* protocol : {"http", "https", "socks"})
        for (const char* key : {"host", "port"})
            keys[std::string(protocol) + "." + key] =
                gsettings_get(kProxy + "." + protocol, key, env);
    return keys;
}

// The state letter of /proc/<pid>/stat ('T' stopped, 'Z' zombie); 0 when there is none.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

std::vector<std::string> command_line(pid_t pid) {
    auto text = read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\0', at);
        args.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return args;
}

// The processes that hold a process descriptor of `pid`: those waiting for it to end.
std::vector<pid_t> watchers_of(pid_t pid) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
            if (std::filesystem::read_symlink(fd.path(), error).string() != "anon_inode:[pidfd]")
                continue;
            const auto info = read_file(process.path() / "fdinfo" / fd.path().filename());
            if (info && info->find("\nPid:\t" + std::to_string(pid) + "\n") != std::string::npos)
                found.push_back(std::stoi(name));
        }
    }
    return found;
}

// A client that switches on and stops at one of its steps, as it would be at the moment of a
// crash; then killed: within seconds the user's own setting is back, given back by the guardian
// that was already watching.
class SwitchKilled : public EntryModes, public ::testing::WithParamInterface<const char*> {
protected:
    void seed_users_setting() {
        gsettings_set(kProxy, "mode", "'manual'", env);
        gsettings_set(kProxy, "ignore-hosts", "['corp.example', '10.0.0.0/8']", env);
        gsettings_set(kProxy, "autoconfig-url", "'http://wpad.corp/p.pac'", env);
        gsettings_set(kHttp, "host", "'proxy.corp.example'", env);
        gsettings_set(kHttp, "port", "3128", env);
        gsettings_set(kProxy + ".https", "host", "'secure.corp.example'", env);
        gsettings_set(kProxy + ".https", "port", "3129", env);
        gsettings_set(kProxy + ".socks", "host", "'socks.corp.example'", env);
        gsettings_set(kProxy + ".socks", "port", "1080", env);
        users = proxy_setting(env);
    }

    // Waits for the client to stop at its step.
    void expect_stopped(qm::testing::ChildProcess& client, const std::string& step) {
        bool stopped = false;
        for (int i = 0; i < 6000 && !stopped && client.running(); ++i) {
            stopped = process_state(client.pid()) == 'T';
            if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(stopped) << "the switch did not stop at " << step << ": "
                             << read_file(dir.path() / "client.out").value_or("");
    }

    // Both ways back were in place before the step: the logon entry, and the real program
    // waiting for this client to end, one copy only. Its pid.
    pid_t expect_armed(pid_t client) {
        EXPECT_TRUE(entry->exists());
        std::vector<pid_t> guardians;
        for (pid_t watcher : watchers_of(client))
            if (command_line(watcher) ==
                std::vector<std::string>{QM_PROGRAM, "--qm-guardian", std::to_string(client),
                                         data.string()})
                guardians.push_back(watcher);
        EXPECT_EQ(guardians.size(), 1u) << "guardians watching the client";
        return guardians.empty() ? 0 : guardians.front();
    }

    // The guardian of the client's first, whole switch-on, as it reports it.
    pid_t reported_guardian(qm::testing::ChildProcess& client, const std::filesystem::path& out) {
        for (int i = 0; i < 6000 && client.running(); ++i) {
            const auto text = read_file(out).value_or("");
            if (const auto at = text.find("guardian ");
                at != std::string::npos && text.find('\n', at) != std::string::npos)
                return std::stoi(text.substr(at + 9));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no guardian reported: " << read_file(out).value_or("");
        return 0;
    }

    void expect_users_setting_back_soon() {
        bool back = false;
        for (int i = 0; i < 100 && !back; ++i) {
            back = !std::filesystem::exists(data / "recovery.json") && proxy_setting(env) == users;
            if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(back);
        EXPECT_EQ(proxy_setting(env), users);
        EXPECT_FALSE(std::filesystem::exists(data / "recovery.json"));
    }

    std::map<std::string, std::string> users;
};

TEST_P(SwitchKilled, LeavesTheUsersOwnSettingWithinSeconds) {
    seed_users_setting();
    const std::string step = GetParam();
    qm::testing::ChildProcess client(
        {{QM_SWITCH_CHILD, data.string(), step, QM_PROGRAM}, env, dir.path() / "client.out", {}});
    ASSERT_NO_FATAL_FAILURE(expect_stopped(client, step));
    expect_armed(client.pid());
    client.kill_now();

    expect_users_setting_back_soon();
    // Before anything was saved the guardian finds nothing to restore and the entry stays for
    // a logon that will find nothing either; after, the guardian restored and removed it.
    EXPECT_EQ(entry->exists(), step == "armed");
}

INSTANTIATE_TEST_SUITE_P(Steps, SwitchKilled,
                         ::testing::Values("armed", "recovery-file", "first-write",
                                           "setting-written"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The run's guardian is killed; a later switch-on of the same run has a guardian of its own,
// which gives the setting back when the client dies.
TEST_F(SwitchKilled, ASwitchOnAfterTheGuardianWasKilledIsWatchedAgain) {
    seed_users_setting();
    const auto out = dir.path() / "client.out";
    const auto go = dir.path() / "go";
    qm::testing::ChildProcess client(
        {{QM_SWITCH_CHILD, data.string(), "setting-written", QM_PROGRAM, go.string()},
         env,
         out,
         {}});
    const pid_t first = reported_guardian(client, out);
    ASSERT_GT(first, 0);
    // Still our guardian: a pid that ended may already name another process of the machine.
    ASSERT_EQ(expect_armed(client.pid()), first);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    std::ofstream(go) << "";

    ASSERT_NO_FATAL_FAILURE(expect_stopped(client, "setting-written"));
    const pid_t second = expect_armed(client.pid());
    EXPECT_NE(second, first);
    ASSERT_NE(gsettings_get(kHttp, "port", env), "3128");
    client.kill_now();
    expect_users_setting_back_soon();
    EXPECT_FALSE(entry->exists());
}

// A restart in place keeps the pid, and the guardian of the image before keeps watching it: the
// new image's switch-on finds it, starts no second one, and that one gives the setting back.
TEST_F(SwitchKilled, ASwitchOnAfterARestartIsWatchedByTheOneGuardian) {
    seed_users_setting();
    const auto out = dir.path() / "client.out";
    qm::testing::ChildProcess client(
        {{QM_SWITCH_CHILD, data.string(), "setting-written", QM_PROGRAM, "--restart"},
         env,
         out,
         {}});
    const pid_t first = reported_guardian(client, out);
    ASSERT_GT(first, 0);
    ASSERT_NO_FATAL_FAILURE(expect_stopped(client, "setting-written"));
    EXPECT_EQ(expect_armed(client.pid()), first);
    ASSERT_NE(gsettings_get(kHttp, "port", env), "3128");
    client.kill_now();
    expect_users_setting_back_soon();
    EXPECT_FALSE(entry->exists());
}

// The client stops waiting for its guardian's report after a while and closes its end: a
// guardian that reports only then finds nobody reading, and must watch all the same.
TEST_F(EntryModes, AGuardianThatReportsLateStillWatchesAndRestores) {
    ASSERT_NO_FATAL_FAILURE(client_applied_and_died());
    qm::testing::ChildProcess watched({{"sleep", "600"}, {}, {}, {}});
    // The real program, started only once told to.
    const auto go = dir.path() / "go";
    const auto late = dir.path() / "late-guardian";
    std::string script = "#!/bin/sh\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.01; done\n";
    for (const auto& [name, value] : env)
        script += "export " + name + "='" + value + "'\n";
    script += std::string("exec '") + QM_PROGRAM + "' \"$@\"\n";
    ASSERT_TRUE(write_file_atomic(late, script, 0755));
    auto spawned = spawn_guardian(late, static_cast<std::uint32_t>(watched.pid()), data,
                                  std::chrono::milliseconds(1));
    ASSERT_FALSE(spawned); // it did not report in time: the report's reader is gone
    EXPECT_TRUE(guardian_running());
    std::ofstream(go) << "";

    bool watching = false;
    for (int i = 0; i < 3000 && !watching; ++i) {
        watching = !watchers_of(watched.pid()).empty();
        if (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(watching);
    EXPECT_EQ(gsettings_get(kHttp, "port", env), "21007");
    watched.stop();
    for (int i = 0; i < 300 && std::filesystem::exists(data / "recovery.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    expect_user_setting_back();
    EXPECT_FALSE(entry->exists());
    for (int i = 0; i < 300 && guardian_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(guardian_running());
}

TEST(FallbackAppDataDir, IsThePerUserDataFolderOfANormalStart) {
    EXPECT_EQ(fallback_app_data_dir(kAppIdentifier), app_folders().data);
    EXPECT_EQ(fallback_app_data_dir("x"), qm::test::isolated_root() / "config" / "x");
}

// A client of this user runs (it holds the single-instance lock): what recover mode finds is
// that client's own switch, which it must leave alone.
TEST_F(EntryModes, RecoverLeavesARunningClientsSwitchAlone) {
    ASSERT_NO_FATAL_FAILURE(client_applied_and_died());
    {
        auto client = shell::SingleInstance::try_hold(data, kAppIdentifier);
        ASSERT_TRUE(client);
        expect_silent_run(run_program({"--qm-recover"}));
        EXPECT_TRUE(std::filesystem::exists(data / "recovery.json"));
        EXPECT_EQ(gsettings_get(kHttp, "port", env), "21007");
        EXPECT_TRUE(entry->exists());
    }
    expect_silent_run(run_program({"--qm-recover"}));
    expect_user_setting_back();
    EXPECT_FALSE(entry->exists());
}

// A copy of the program that cannot start says why in the log, rather than ending unseen.
TEST_F(EntryModes, AStartThatCannotRunLogsWhy) {
    std::filesystem::create_directories(data);
    const auto lock = data / (std::string(kAppIdentifier) + ".lock");
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0); // a copy that never answers
    auto r = run_program({});
    ::close(held);
    EXPECT_NE(r.exit_code, 0);
    const auto logs = dir.path() / "state" / std::string(kAppIdentifier) / "logs";
    std::string text;
    std::error_code error;
    for (const auto& f : std::filesystem::directory_iterator(logs, error))
        text += read_file(f.path()).value_or("");
    EXPECT_NE(text.find("not started: another copy holds"), std::string::npos) << text;
}

// The running copy holds the guard in its data folder: a later start finds it there whatever
// runtime folder it was given, or none (su, ssh, cron), hands over its arguments and ends.
TEST_F(EntryModes, ALaterStartHandsOverWhateverItsRuntimeFolder) {
    std::filesystem::create_directories(data);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    auto running = shell::SingleInstance::acquire(data, kAppIdentifier, {"first"}, "/");
    ASSERT_TRUE(running && *running);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<std::string>> handed;
    (*running)->listen([&](shell::SecondInstance second) {
        std::lock_guard lock(mutex);
        handed.push_back(std::move(second.args));
        arrived.notify_all();
    });
    std::filesystem::create_directories(dir.path() / "other-run");
    std::filesystem::permissions(dir.path() / "other-run", std::filesystem::perms::owner_all);
    // No display: a copy that does not hand over fails at once rather than open a window.
    auto no_display = env;
    no_display["DISPLAY"] = "";
    no_display["WAYLAND_DISPLAY"] = "";
    auto other_run = no_display;
    other_run["XDG_RUNTIME_DIR"] = (dir.path() / "other-run").string();
    const struct {
        const char* name;
        std::vector<std::string> command;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"another runtime folder", {QM_PROGRAM, "--another"}, other_run},
        {"no runtime folder", {"env", "-u", "XDG_RUNTIME_DIR", QM_PROGRAM, "--none"}, no_display},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = qm::testing::run_command(c.command, c.env);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] {
            return !handed.empty() && handed.back().back() == c.command.back();
        }));
    }
}

// Whether `pid` is still a live process (a zombie is not).
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::atomic<int> opened_with_error{0};
int refuse_enosys(pid_t) {
    ++opened_with_error;
    errno = ENOSYS;
    return -1;
}
int refuse_eperm(pid_t) {
    ++opened_with_error;
    errno = EPERM;
    return -1;
}

// Kernels before 5.3 lack pidfd_open and sandboxes refuse it: the guardian then watches the
// process another way, and still returns only once it has ended.
TEST(GuardianWait, WithoutProcessDescriptorsItStillWaitsForTheEnd) {
    for (PidfdOpen refuse : {&refuse_enosys, &refuse_eperm}) {
        qm::testing::ChildProcess watched({{"sleep", "600"}, {}, {}, {}});
        const pid_t pid = watched.pid();
        opened_with_error = 0;
        std::atomic<bool> returned{false};
        bool alive_at_return = true;
        std::thread waiter([&] {
            wait_for_process_end(static_cast<std::uint32_t>(pid), refuse,
                                 std::chrono::milliseconds(10));
            alive_at_return = alive(pid);
            returned = true;
        });
        while (opened_with_error == 0)
            std::this_thread::yield();
        EXPECT_TRUE(alive(pid));
        watched.kill_now();
        waiter.join();
        EXPECT_TRUE(returned);
        EXPECT_FALSE(alive_at_return);
    }
}

// A client that has ended but is not reaped yet (its parent is slow or stopped) is a zombie: it
// still answers kill(pid, 0), yet it has ended, and the guardian must restore now.
TEST(GuardianWait, AZombieHasEnded) {
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    while (alive(zombie))
        std::this_thread::yield();
    for (PidfdOpen refuse : {&refuse_enosys, &refuse_eperm}) {
        bool watching = false;
        auto waited = std::async(std::launch::async, [&] {
            wait_for_process_end(static_cast<std::uint32_t>(zombie), refuse,
                                 std::chrono::milliseconds(10), [&] { watching = true; });
        });
        // A hang limit, not a timing: before the mend it waited until the zombie was reaped.
        EXPECT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_FALSE(watching);
        if (waited.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ::waitpid(zombie, nullptr, 0); // ends the hung wait, so the test can end
            return;
        }
    }
    ::waitpid(zombie, nullptr, 0);
}

TEST(GuardianWait, AProcessThatIsGoneIsNotWaitedFor) {
    qm::testing::ChildProcess gone({{"true"}, {}, {}, {}});
    ASSERT_TRUE(gone.wait(std::chrono::seconds(10)));
    // pid_t of a reaped child: no such process, with and without process descriptors.
    wait_for_process_end(static_cast<std::uint32_t>(gone.pid()), nullptr);
    wait_for_process_end(static_cast<std::uint32_t>(gone.pid()), &refuse_enosys,
                         std::chrono::milliseconds(10));
}

} // namespace
} // namespace qm::app
