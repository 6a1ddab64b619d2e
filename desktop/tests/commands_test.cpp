/*
 * Tests the page's command layer from end to end. Each test sends an invoke message through a fake
 * windowless shell, which routes it to the handlers that bind_commands registered over a real
 * AppState and fake desktop services; the test then checks the answer the shell recorded. The
 * Commands fixture builds one CommandServices bundle from its fakes and binds every command in
 * SetUp. A test that replaces a service or the state must unbind every table name and call bind
 * again, so that the handlers capture the new bundle. Parameterised suites cover strict argument
 * reading, the copy_text kinds and settings validation; the other tests cover app_info, port
 * planning, links, logs and bypass propagation.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "commands/dispatcher.hpp"
#include "fake_platform.hpp"
#include "fake_shell.hpp"
#include "support.hpp"
#include "util/file.hpp"

namespace qm::commands {
namespace {

using namespace std::chrono_literals;
using qm::shell::testing::Answer;
using qm::shell::testing::FakeShell;
namespace fakes = qm::platform::testing;

// Stands in for the local API handle with a fixed token, a prefix and 43 'T' characters, so the
// reveal and copy tests can compare the exact text.
struct FakeLocalApi final : LocalApiHandle {
    std::string token() override { return "qml_" + std::string(43, 'T'); }
};

// The real AppState over the fake service, the windowless shell, and fakes of the desktop.
class Commands : public qm::test::StateFixture {
protected:
    // The base fixture's setup runs first because bind reads the state, runtime and other members
    // that it prepares.
    void SetUp() override {
        StateFixture::SetUp();
        bind();
    }
    // Copies the fixture's current services into a fresh bundle and registers every command with
    // the shell. The handlers keep this bundle, so resetting api_handle or state afterwards is not
    // seen until the names are unbound and bind runs again.
    void bind() {
        auto made = std::make_shared<CommandServices>();
        made->shell = &shell;
        made->runtime = runtime;
        made->state = state;
        made->api = api_handle;
        made->clipboard = clipboard;
        made->opener = opener;
        made->revealer = revealer;
        made->known_folders = folders;
        made->autostart = autostart;
        // Kept on the fixture so a test can hand the same bundle to dispatch directly, as the
        // throwing-body test does.
        services = made;
        bind_commands(shell, services);
    }

    // One call from the page, answered (synchronously or from a task) before this returns.
    Answer invoke(const std::string& command, const std::string& args_json = "{}") {
        // The count taken before sending lets the loop notice this call's answer, however many
        // earlier answers the shell already holds.
        const auto before = shell.answers.size();
        // The command name goes through dump_json, so it arrives quoted and escaped as a JSON
        // string. args_json is spliced in raw, which lets a case send a payload that is not an
        // object, such as the string "7".
        shell.page_message(R"({"op":"invoke","command":)" + dump_json(Json(command)) +
                           R"(,"args":)" + args_json + "}");
        // Waits for up to 2000 rounds of about 5 ms each (roughly ten seconds), running work that
        // task-run commands post back to the shell. When a command answers inside page_message,
        // the condition is already false and the loop never runs.
        for (int i = 0; i < 2000 && shell.answers.size() == before; ++i) {
            shell.run_posted();
            if (shell.answers.size() == before) std::this_thread::sleep_for(5ms);
        }
        // Checks for exactly one new answer, so a command that answers twice also fails here.
        EXPECT_EQ(shell.answers.size(), before + 1) << command << " was not answered";
        // When nothing arrived, a failed placeholder is returned so callers can still read the
        // value without touching an empty list.
        return shell.answers.size() > before ? shell.answers.back() : Answer{false, "no answer"};
    }
    // Marks the test failed unless the command succeeded, but still returns the value so later
    // expectations show what actually came back.
    Json ok(const std::string& command, const std::string& args_json = "{}") {
        auto answer = invoke(command, args_json);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
        return answer.value;
    }
    // The AppError object's kind and message.
    std::pair<std::string, std::string> error(const std::string& command,
                                              const std::string& args_json = "{}") {
        auto answer = invoke(command, args_json);
        EXPECT_FALSE(answer.ok) << command << ": " << answer.value.dump();
        // Bridge failures answer with a plain string instead of an AppError object; this returns a
        // marker kind plus the dumped text, so the caller's comparison fails with something
        // readable.
        if (!answer.value.is_object()) return {"<not an AppError>", answer.value.dump()};
        return {answer.value.value("kind", ""), answer.value.value("message", "")};
    }

    FakeShell shell;
    // The fakes are shared pointers so a test can read what commands did to them (copied texts,
    // opened links, revealed paths, autostart calls), or reset one to leave it out of the bundle.
    std::shared_ptr<LocalApiHandle> api_handle = std::make_shared<FakeLocalApi>();
    std::shared_ptr<fakes::FakeClipboard> clipboard = std::make_shared<fakes::FakeClipboard>();
    std::shared_ptr<fakes::FakeUrlOpener> opener = std::make_shared<fakes::FakeUrlOpener>();
    std::shared_ptr<fakes::FakeFileRevealer> revealer = std::make_shared<fakes::FakeFileRevealer>();
    std::shared_ptr<fakes::FakeKnownFolders> folders = std::make_shared<fakes::FakeKnownFolders>();
    std::shared_ptr<fakes::FakeAutostart> autostart = std::make_shared<fakes::FakeAutostart>();
    // Set by bind; handlers only read the bundle through a pointer to const.
    std::shared_ptr<const CommandServices> services;
};

// ----------------------------------------------------------------------------------------------
// The table and the dispatcher

// The table as the page knows it: name, run mode, managed objects, JSON arguments.
TEST(CommandTable, HoldsTheFiftyFiveCommandsOfThePage) {
    // Each row is the command name, S for synchronous or A for task-run, then "state" and "api"
    // when the command needs those managed objects, then its argument signature. Rows follow the
    // table's own order, so reordering the table also fails this test.
    const std::vector<std::string> expected = {
        "logout A state",
        "app_info S state",
        "get_user A state",
        "get_keys A state refresh boolean",
        "auth_google A state",
        "get_pricing A state",
        "redeem_gift A state code text",
        "update_note A state keyId integer, note text",
        "connect_key A state keyId integer, provinceId integer?, systemProxy boolean",
        "home_key_id S state",
        "export_logs S state",
        "update_check A state",
        "auth_api_key A state apiKey text",
        "get_deposits A state page u32",
        "fix_internet A state",
        "export_ports A state keyIds integers",
        "get_settings S state",
        "reset_bypass S state",
        "auth_register A state email text, password text, showName text?, refCode text?",
        "get_provinces A state",
        "get_bank_info A state",
        "save_settings A state patch SettingsPatch",
        "open_external S url text",
        "update_pending S state",
        "update_install A state",
        "activate_phone A state phone text",
        "disconnect_key A state keyId integer",
        "install_helper A",
        "local_api_info A state api",
        "auth_verify_otp A state identifier text, code text, refCode text?",
        "set_auto_rotate S state keyId integer, seconds u64?",
        "auth_login_phone A state phone text, forceResend boolean",
        "set_system_proxy A state keyId integer?",
        "auth_cancel_google S state",
        "auth_login_password A state identifier text, password text, totp text?",
        "auth_reset_password A state email text, otp text, newPassword text",
        "local_api_configure A state api patch LocalApiPatch",
        "local_api_open_docs A state api",
        "auth_forgot_password A state email text",
        "local_api_copy_token A api",
        "activate_phone_verify A state phone text, code text",
        "renew_key A state keyId integer, duration u32",
        "take_charge_outcomes A state",
        "charges_shown S state ids integers",
        "change_ip A state keyId integer, provinceId integer?",
        "copy_text S state kind CopyKind, keyId integer?",
        "buy_key A state keyType text, quantity u32, duration u32",
        "key_status S state keyId integer",
        "all_status S state",
        "recheck_ip S state keyId integer",
        "test_proxy A state keyId integer",
        "plan_ports S state keyIds integers, startPort u16?",
        "open_ports A state keyIds integers, startPort u16?",
        "copy_ports S state keyIds integers",
        "local_api_regenerate_token A state api",
        "local_api_reveal_token A api"};
    std::vector<std::string> actual;
    int sync = 0;
    for (const auto& spec : command_table()) {
        // Builds each actual row in the same format as the expected list, so a difference shows up
        // as a readable vector mismatch.
        std::string row = std::string(spec.name) + (spec.run == RunMode::Sync ? " S" : " A");
        if (spec.takes_state) row += " state";
        if (spec.takes_api) row += " api";
        if (!spec.arguments.empty()) row += " " + std::string(spec.arguments);
        actual.push_back(row);
        sync += spec.run == RunMode::Sync;
        // find_command must return the address of the table's own entry, so every lookup shares
        // one spec rather than a copy.
        EXPECT_EQ(find_command(spec.name), &spec);
        // A spec may carry a synchronous or an asynchronous body; whichever one is set must agree
        // with the declared run mode.
        if (spec.sync) {
            EXPECT_EQ(spec.run, RunMode::Sync) << spec.name;
        }
        if (spec.async) {
            EXPECT_EQ(spec.run, RunMode::Async) << spec.name;
        }
    }
    // Comparing whole vectors catches added, removed, renamed and reordered commands at once.
    EXPECT_EQ(actual, expected);
    // The token's two commands run as tasks: a keyring may ask the person before it answers.
    EXPECT_EQ(sync, 16);
    // Lookup is exact: neither letter case nor a trailing space is folded away.
    EXPECT_EQ(find_command("Key_status"), nullptr);
    EXPECT_EQ(find_command("key_status "), nullptr);
}

// One dispatch case: the command and payload to send, whether it should succeed, and either the
// expected keyId of the status or the exact failure string.
struct DispatchCase {
    const char* name;
    const char* command;
    const char* args;
    bool ok;
    Json answer; // the whole answer: a value, or a bridge string
};

class Dispatch : public Commands, public ::testing::WithParamInterface<DispatchCase> {};

// On success only the status's keyId is compared, because the rest depends on key state; on
// failure the whole answer must equal the bridge's string.
TEST_P(Dispatch, ReadsArgumentsStrictlyAndAnswersBridgeFailuresAsStrings) {
    // Key 7 is listed so the plain status case has a real key behind it.
    set_keys({qm::test::key_item(7)});
    const auto& c = GetParam();
    auto answer = invoke(c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok) << answer.value.dump();
    if (c.answer.is_string() || !c.ok)
        EXPECT_EQ(answer.value, c.answer);
    else
        EXPECT_EQ(answer.value.value("keyId", Json()), c.answer);
}

// The common prefix of every key_status argument failure: the bridge names the argument and the
// command before giving the reason.
const std::string kKeyStatusBad = "invalid args `keyId` for command `key_status`: ";

// Integers accept any i64, including -5 for a key that is not listed. Undeclared members and a
// differently cased keyID are ignored. The value 9223372036854775808 is one past the largest i64
// and is refused. A string, a float (even 5.0, and 1e3 reported as 1000.0) and null are all
// refused. A missing member and a payload that is not an object both give the same missing-key
// text. Enum variants are case sensitive. Unknown command names, including one with a trailing
// space, answer "not found".
INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatch,
    ::testing::Values(
        DispatchCase{"status", "key_status", R"({"keyId":7})", true, 7},
        DispatchCase{"negative_id", "key_status", R"({"keyId":-5})", true, -5},
        DispatchCase{"undeclared_members", "key_status", R"({"keyId":7,"x":[1],"keyID":"no"})",
                     true, 7},
        DispatchCase{"id_above_i64", "key_status", R"({"keyId":9223372036854775808})", false,
                     kKeyStatusBad + "invalid value: integer `9223372036854775808`, expected i64"},
        DispatchCase{"quoted_digit", "key_status", R"({"keyId":"5"})", false,
                     kKeyStatusBad + "invalid type: string \"5\", expected i64"},
        DispatchCase{"float", "key_status", R"({"keyId":5.0})", false,
                     kKeyStatusBad + "invalid type: floating point `5.0`, expected i64"},
        DispatchCase{"exponent", "key_status", R"({"keyId":1e3})", false,
                     kKeyStatusBad + "invalid type: floating point `1000.0`, expected i64"},
        DispatchCase{"required_null", "key_status", R"({"keyId":null})", false,
                     kKeyStatusBad + "invalid type: null, expected i64"},
        DispatchCase{"missing", "key_status", R"({})", false,
                     kKeyStatusBad + "command key_status missing required key keyId"},
        DispatchCase{"payload_not_object", "key_status", R"("7")", false,
                     kKeyStatusBad + "command key_status missing required key keyId"},
        DispatchCase{"kind_in_capitals", "copy_text", R"({"kind":"Local"})", false,
                     "invalid args `kind` for command `copy_text`: unknown variant `Local`, "
                     "expected one of `local`, `localHttp`, `localSocks`, `key`, `upstream`, "
                     "`allKeys`, `allPorts`"},
        DispatchCase{"optional_wrong_type", "copy_text", R"({"kind":"local","keyId":"7"})", false,
                     "invalid args `keyId` for command `copy_text`: invalid type: string \"7\", "
                     "expected i64"},
        DispatchCase{"port_above_u16", "save_settings", R"({"patch":{"portStart":70000}})", false,
                     "invalid args `patch` for command `save_settings`: invalid value: integer "
                     "`70000`, expected u16 at member `portStart`"},
        DispatchCase{"async_missing", "save_settings", R"({})", false,
                     "invalid args `patch` for command `save_settings`: command save_settings "
                     "missing required key patch"},
        DispatchCase{"misspelt", "Key_status", R"({"keyId":7})", false,
                     "Command Key_status not found"},
        DispatchCase{"trailing_blank", "key_status ", R"({"keyId":7})", false,
                     "Command key_status  not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// Shows that a command whose managed object is absent from the bundle answers the bridge's "not
// managed" text instead of running.
TEST_F(Commands, ManagedObjectsThatAreMissingAnswerTheBridgesText) {
    // Resetting the pointer alone does not reach handlers bound earlier; the unbind loop and bind
    // build a new bundle whose api is empty.
    api_handle.reset();
    for (const auto& spec : command_table())
        shell.unbind(spec.name);
    bind();
    EXPECT_EQ(invoke("local_api_reveal_token").value,
              "state not managed for field `api` on command `local_api_reveal_token`. You must "
              "call `.manage()` before using this command");
    EXPECT_EQ(invoke("local_api_info").value,
              "state not managed for field `api` on command `local_api_info`. You must call "
              "`.manage()` before using this command");
    // The same rebind, now without state. app_info needs only state, so its message names the
    // state field.
    state.reset();
    for (const auto& spec : command_table())
        shell.unbind(spec.name);
    bind();
    EXPECT_EQ(invoke("app_info").value,
              "state not managed for field `state` on command `app_info`. You must call "
              "`.manage()` before using this command");
}

TEST_F(Commands, AnAsynchronousBodyThatThrowsIsAnsweredAndTheProcessGoesOn) {
    // An asynchronous spec built only for this test, whose body throws before it reaches
    // co_return. It is static, so it lives longer than any task dispatch starts for it.
    static const CommandSpec throwing{"test_throws",
                                      RunMode::Async,
                                      false,
                                      false,
                                      "",
                                      nullptr,
                                      [](Call) -> boost::asio::awaitable<Outcome> {
                                          throw std::runtime_error("boom");
                                          // Never reached, but the co_return is what makes the
                                          // lambda a coroutine returning an awaitable.
                                          co_return OrderedJson(nullptr);
                                      }};
    // Bound by hand because this spec is not in the command table; dispatch receives the fixture's
    // bundle.
    shell.bind("test_throws", [this](const Json& args, shell::Reply reply) {
        dispatch(throwing, args, std::move(reply), services);
    });
    auto answer = invoke("test_throws");
    EXPECT_FALSE(answer.ok);
    // The failure text is the command name followed by the exception's message.
    EXPECT_EQ(answer.value, "command test_throws failed: boom");
    // A later command still succeeds, showing that the exception stayed inside its task.
    EXPECT_TRUE(ok("app_info").is_object());
}

// Member order is checked on the raw answer text the shell recorded, not on the parsed value.
TEST_F(Commands, ResultsKeepTheirMemberOrder) {
    const auto answer = invoke("app_info");
    ASSERT_TRUE(answer.ok);
    ASSERT_FALSE(shell.answer_texts.empty());
    const std::string& text = shell.answer_texts.back();
    std::vector<std::size_t> positions;
    for (const char* member :
         {"\"version\"", "\"os\"", "\"apiBase\"", "\"loggedIn\"", "\"loginKind\"",
          "\"needsHelper\"", "\"recoveredOnStart\"", "\"systemProxySupported\"", "\"justUpdated\"",
          "\"updateCheck\""})
        positions.push_back(text.find(member));
    EXPECT_TRUE(std::ranges::is_sorted(positions)) << text;
    // Position 1 is directly after the opening brace, so version must be the first member.
    EXPECT_EQ(positions.front(), 1u) << text;
}

// ----------------------------------------------------------------------------------------------
// app_info, update_pending, key reads

TEST_F(Commands, AppInfoTellsRecoveryAndUpdateOnce) {
    // recovered_on_start and the just-updated version are reported once and then cleared by the
    // read.
    state->recovered_on_start = true;
    *state->lock_just_updated() = "1.2.3";
    // Signing in makes loggedIn true with the session login kind.
    sign_in();
    auto first = ok("app_info");
    EXPECT_EQ(first, (Json{{"version", "1.2.3"},
                           {"os", QM_PLATFORM_NAME},
                           {"apiBase", fake.base_url()},
                           {"loggedIn", true},
                           {"loginKind", "session"},
                           {"needsHelper", false},
                           {"recoveredOnStart", true},
                           {"systemProxySupported", true},
                           {"justUpdated", "1.2.3"},
                           {"updateCheck", false}}));
    // The second read shows that both one-shot values were consumed by the first.
    auto second = ok("app_info");
    EXPECT_EQ(second["recoveredOnStart"], false);
    EXPECT_EQ(second["justUpdated"], nullptr);

    // A desktop without a proxy setting we can drive is not offered the switch.
    proxy = std::make_shared<WindowsSystemProxy>(
        dir.path() / "data", std::make_shared<UnsupportedSettingsStore>("no desktop settings"));
    // make_state rebuilds the state over the new proxy object; the old bundle still points at the
    // previous state, hence the unbind and bind that follow.
    make_state(Settings::defaults());
    for (const auto& spec : command_table())
        shell.unbind(spec.name);
    bind();
    EXPECT_EQ(ok("app_info")["systemProxySupported"], false);
}

TEST_F(Commands, UpdatePendingAnswersTheStoredUpdateOrNull) {
    EXPECT_EQ(ok("update_pending"), nullptr);
    *state->lock_pending_update() =
        PendingUpdate{"2.0.0", "1.2.3", std::nullopt, "2026-12-01", "u", "s", {}};
    // Only version, currentVersion, notes and date reach the page; the other stored fields of the
    // pending update are left out.
    EXPECT_EQ(ok("update_pending"), (Json{{"version", "2.0.0"},
                                          {"currentVersion", "1.2.3"},
                                          {"notes", nullptr},
                                          {"date", "2026-12-01"}}));
}

TEST_F(Commands, KeyReads) {
    // With no keys listed, all_status is an empty array and home_key_id is null.
    EXPECT_EQ(ok("all_status"), Json::array());
    EXPECT_EQ(ok("home_key_id"), nullptr);
    set_keys({qm::test::key_item(3), qm::test::key_item(4)});
    // Of keys 3 and 4 only key 4 runs, so all_status holds a single entry, because it lists
    // running keys.
    run_key(4);
    auto all = ok("all_status");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["keyId"], 4);
    EXPECT_EQ(all[0]["connected"], true);
    EXPECT_EQ(all[0]["port"], port_of(4));
    // Once a key runs, the state has a home key id, and home_key_id answers that same id.
    ASSERT_TRUE(state->home_key_id());
    EXPECT_EQ(ok("home_key_id"), *state->home_key_id());
    // A listed key that is not running still answers a status, with connected false.
    EXPECT_EQ(ok("key_status", R"({"keyId":3})")["connected"], false);
}

// ----------------------------------------------------------------------------------------------
// copy_text

struct CopyCase {
    const char* name;
    const char* kind;
    // When empty, keyId is left out of the payload, to test kinds that need a key and kinds that
    // ignore it.
    std::optional<std::int64_t> key_id;
    std::string expected; // the copied text, or "error:kind:message"
};

class CopyText : public Commands, public ::testing::WithParamInterface<CopyCase> {
protected:
    // Key 1 runs with an upstream; key 2 only has a remembered port; key 3 is only listed.
    void SetUp() override {
        Commands::SetUp();
        // The settings lock is held only for this scope. The remembered port 21555 lets "local"
        // answer for key 2 without key 2 running.
        auto settings = state->lock_settings();
        settings->ports["2"] = 21555;
    }
};

TEST_P(CopyText, BuildsTheTextOfItsKindOrRefuses) {
    auto k1 = qm::test::key_item(1);
    k1.current_proxy = "203.0.113.9:8000";
    set_keys({k1, qm::test::key_item(2), qm::test::key_item(3)});
    // Key 1 runs with an upstream equal to its listed current proxy. Its port is chosen at run
    // time, so the expected texts use a {port} placeholder.
    run_key(1).upstream = "203.0.113.9:8000";
    const auto port = std::to_string(port_of(1));
    const auto& c = GetParam();
    std::string args = std::string(R"({"kind":")") + c.kind + "\"";
    if (c.key_id) args += ",\"keyId\":" + std::to_string(*c.key_id);
    args += "}";
    auto answer = invoke("copy_text", args);
    std::string expected = c.expected;
    // Replaces every {port}; 6 is the length of "{port}".
    for (std::size_t at; (at = expected.find("{port}")) != std::string::npos;)
        expected.replace(at, 6, port);
    // Expected failures are written as error:kind:message and compared as one string. A refusal
    // must leave the clipboard untouched.
    if (expected.starts_with("error:")) {
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ("error:" + answer.value.value("kind", "") + ":" +
                      answer.value.value("message", ""),
                  expected);
        EXPECT_TRUE(clipboard->texts.empty());
    } else {
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        // A successful copy answers null and writes exactly one clipboard entry.
        EXPECT_EQ(answer.value, nullptr);
        ASSERT_EQ(clipboard->texts.size(), 1u);
        EXPECT_EQ(clipboard->texts[0], expected);
    }
}

// The shared notConnected failure for the local kinds when the key has no port.
const std::string kNotConnected = "error:notConnected:Key chưa có cổng local.";

// local, localHttp and localSocks differ only in prefix. A remembered port serves a key that is
// not running. No key, an unknown key and a key without a port all give notConnected. key copies
// the key's own text. upstream needs a key with an IP. allKeys joins every listed key with line
// feeds. allPorts ignores keyId and lists only running keys, which here is key 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyText,
    ::testing::Values(
        CopyCase{"local_running", "local", 1, "127.0.0.1:{port}"},
        CopyCase{"http_running", "localHttp", 1, "http://127.0.0.1:{port}"},
        CopyCase{"socks_running", "localSocks", 1, "socks5://127.0.0.1:{port}"},
        CopyCase{"local_remembered_port", "local", 2, "127.0.0.1:21555"},
        CopyCase{"local_no_port", "local", 3, kNotConnected},
        CopyCase{"local_no_key", "local", std::nullopt, kNotConnected},
        CopyCase{"local_unknown_key", "localSocks", 99, kNotConnected},
        CopyCase{"key", "key", 3, "pk_3_abcdefghijklmnop"},
        CopyCase{"key_no_key", "key", std::nullopt, "error:notFound:Không tìm thấy key."},
        CopyCase{"key_unknown", "key", 99, "error:notFound:Không tìm thấy key."},
        CopyCase{"upstream", "upstream", 1, "203.0.113.9:8000"},
        CopyCase{"upstream_no_ip", "upstream", 3, "error:noIp:Key chưa có IP."},
        CopyCase{"upstream_no_key", "upstream", std::nullopt, "error:noIp:Key chưa có IP."},
        CopyCase{"all_keys", "allKeys", std::nullopt,
                 "pk_1_abcdefghijklmnop\npk_2_abcdefghijklmnop\npk_3_abcdefghijklmnop"},
        CopyCase{"all_ports", "allPorts", 3, "127.0.0.1:{port}"}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing listed, both list kinds refuse with kind "empty". A failing clipboard is reported
// with kind "clipboard" and the fake's message, both for copy_text and for copying the token.
TEST_F(Commands, CopyTextOfEmptyListsAndAFailingClipboard) {
    EXPECT_EQ(error("copy_text", R"({"kind":"allKeys"})"),
              (std::pair<std::string, std::string>{"empty", "Chưa có key nào."}));
    EXPECT_EQ(error("copy_text", R"({"kind":"allPorts"})"),
              (std::pair<std::string, std::string>{
                  "empty", "Chưa có key nào được gán cổng. Hãy kết nối key trước."}));
    set_keys({qm::test::key_item(1)});
    clipboard->failure = "clipboard is gone";
    EXPECT_EQ(error("copy_text", R"({"kind":"key","keyId":1})"),
              (std::pair<std::string, std::string>{"clipboard", "clipboard is gone"}));
    EXPECT_EQ(error("local_api_copy_token"),
              (std::pair<std::string, std::string>{"clipboard", "clipboard is gone"}));
}

// allPorts orders its lines by port number, not by key id, and joins them with line feeds without
// a final one.
TEST_F(Commands, AllPortsInPortOrderWithoutFinalLineFeed) {
    set_keys({qm::test::key_item(1), qm::test::key_item(2), qm::test::key_item(3)});
    for (std::int64_t id : {1, 2, 3})
        run_key(id);
    std::vector<std::uint16_t> ports = {port_of(1), port_of(2), port_of(3)};
    std::ranges::sort(ports);
    ok("copy_text", R"({"kind":"allPorts"})");
    ASSERT_EQ(clipboard->texts.size(), 1u);
    EXPECT_EQ(clipboard->texts[0], fmt::format("127.0.0.1:{}\n127.0.0.1:{}\n127.0.0.1:{}", ports[0],
                                               ports[1], ports[2]));
}

// ----------------------------------------------------------------------------------------------
// plan_ports

// A port another program holds: a listener on 127.0.0.1 that the system picked.
class HeldPort {
public:
    // Binds with port 0 from the zeroed address, so the system picks a free loopback port. listen
    // keeps the port held, and getsockname reads back the port that was chosen. The destructor
    // closes the socket, which frees the port.
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Port planning must skip a port another process holds, even when port_start names it.
TEST_F(Commands, PlanPortsOnRealPortsGoesPastOneHeldElsewhere) {
    HeldPort held;
    {
        auto settings = state->lock_settings();
        // port_start is set to the held port, so the first candidate is already taken.
        settings->port_start = held.port();
    }
    set_keys({qm::test::key_item(1), qm::test::key_item(2),
              qm::test::key_item(3, "NORMAL", "2020-01-01T00:00:00Z")});
    const auto p = held.port();
    // The block starts past the held port (and past any other port in use there).
    const auto planned = ok("plan_ports", R"({"keyIds":[2,1,2,3,99]})");
    const int start = planned.value("start", 0);
    EXPECT_GT(start, p);
    // The exact text checks the member order, and that keys not yet running get from null and
    // running false.
    EXPECT_EQ(
        shell.answer_texts.back(),
        fmt::format(R"({{"start":{},"end":{},"assignments":[{{"keyId":2,"port":{},"from":null,)"
                    R"("running":false}},{{"keyId":1,"port":{},"from":null,"running":false}}],)"
                    R"("skipped":[{{"keyId":3,"reason":"Key đã hết hạn"}},)"
                    R"({{"keyId":99,"reason":"Không tìm thấy key"}}]}})",
                    start, start + 1, start, start + 1));
    // Asked to start on the held port: refused with the state's reason, nothing opened.
    auto [kind, message] =
        error("plan_ports", fmt::format(R"({{"keyIds":[1],"startPort":{}}})", p));
    EXPECT_EQ(kind, "port");
    EXPECT_NE(message.find(std::to_string(p)), std::string::npos) << message;
    EXPECT_TRUE(state->running_key_ids().empty());
    // 65536 is one past the largest u16, so argument reading refuses it with the bridge's string
    // before the command runs.
    EXPECT_EQ(invoke("plan_ports", R"({"keyIds":[1],"startPort":65536})").value,
              "invalid args `startPort` for command `plan_ports`: invalid value: integer `65536`, "
              "expected u16");
}

// ----------------------------------------------------------------------------------------------
// open_external, the local API token, export_logs

TEST_F(Commands, OpenExternalOpensTheNormalisedLinkOrRefuses) {
    // The host is lower-cased before opening. Plain http is refused, an https link without slashes
    // is refused as malformed, and an opener failure passes on the opener's message. Only the
    // first link ever reached the opener.
    EXPECT_EQ(ok("open_external", R"({"url":"https://QUILLMARK.vn/help"})"), nullptr);
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://quillmark.vn/help"});
    EXPECT_EQ(error("open_external", R"({"url":"http://quillmark.vn/"})"),
              (std::pair<std::string, std::string>{"validation", "Liên kết không được phép."}));
    EXPECT_EQ(error("open_external", R"({"url":"https:quillmark.vn"})"),
              (std::pair<std::string, std::string>{"validation", "Liên kết không hợp lệ."}));
    opener->failure = "no browser";
    EXPECT_EQ(error("open_external", R"({"url":"https://t.me/x"})"),
              (std::pair<std::string, std::string>{"opener", "no browser"}));
    EXPECT_EQ(opener->opened.size(), 1u);
}

TEST_F(Commands, TheLocalApiTokenIsShownAndCopied) {
    // The revealed token is the fake handle's. Copying it answers null and puts the same text on
    // the clipboard.
    EXPECT_EQ(ok("local_api_reveal_token"), "qml_" + std::string(43, 'T'));
    EXPECT_EQ(ok("local_api_copy_token"), nullptr);
    EXPECT_EQ(clipboard->texts, std::vector<std::string>{"qml_" + std::string(43, 'T')});
}

TEST_F(Commands, ExportLogsGoesToDownloadsElseDesktopElseTheTemporaryFolder) {
    std::filesystem::create_directories(dir.path() / "logs");
    // The log line holds an address; the exported copy must show its last two parts replaced with
    // x.
    std::ofstream(dir.path() / "logs" / "quillmark.2026-12-14.log") << "from 10.1.2.3\n";
    folders->downloads_dir = dir.path() / "Downloads";
    folders->desktop_dir = dir.path() / "Desktop";
    auto path = ok("export_logs");
    ASSERT_TRUE(path.is_string());
    EXPECT_EQ(std::filesystem::path(path.get<std::string>()).parent_path(),
              dir.path() / "Downloads");
    EXPECT_NE(read_file(path.get<std::string>()).value_or("").find("from 10.1.x.x"),
              std::string::npos);
    // Each export reveals the written file through the revealer.
    EXPECT_EQ(revealer->revealed, std::vector<std::filesystem::path>{path.get<std::string>()});

    // Without a Downloads folder the export falls back to Desktop, and without either it goes to
    // the system temporary directory.
    folders->downloads_dir.reset();
    EXPECT_EQ(std::filesystem::path(ok("export_logs").get<std::string>()).parent_path(),
              dir.path() / "Desktop");
    folders->desktop_dir.reset();
    auto in_temp = std::filesystem::path(ok("export_logs").get<std::string>());
    EXPECT_EQ(in_temp.parent_path(), std::filesystem::temp_directory_path());
    // The temporary copy sits outside the test folder, so the test removes it itself.
    std::filesystem::remove(in_temp);

    // With no logs folder the export fails with kind "io" and the fixed prefix before the reason.
    std::filesystem::remove_all(dir.path() / "logs");
    folders->downloads_dir = dir.path() / "Downloads";
    auto [kind, message] = error("export_logs");
    EXPECT_EQ(kind, "io");
    EXPECT_TRUE(message.starts_with("Không xuất được log: ")) << message;
}

// ----------------------------------------------------------------------------------------------
// Settings

struct SaveCase {
    const char* name;
    // A patch object spliced into the payload's patch member.
    const char* patch;
    std::string kind; // empty: accepted
    std::string message;
};

class SaveSettingsChecks : public Commands, public ::testing::WithParamInterface<SaveCase> {};

// The baseline has the local API enabled on port 21000 and one remembered port, and is saved to
// disk. A refused patch must leave the file, the remembered ports, the theme forcing and autostart
// as they were.
TEST_P(SaveSettingsChecks, RefuseBeforeAnythingChanges) {
    {
        auto settings = state->lock_settings();
        settings->local_api_enabled = true;
        settings->local_api_port = 21000;
        settings->ports["5"] = 21005;
        // Saved while the lock is held, so the file matches this baseline before the patch
        // arrives.
        state->save_settings(*settings);
    }
    const auto file_before = read_file(dir.path() / "data" / "settings.json").value_or("<none>");
    const auto& c = GetParam();
    auto answer = invoke("save_settings", std::string(R"({"patch":)") + c.patch + "}");
    if (c.kind.empty()) {
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return;
    }
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.value("kind", ""), c.kind);
    EXPECT_EQ(answer.value.value("message", ""), c.message);
    EXPECT_EQ(read_file(dir.path() / "data" / "settings.json").value_or("<none>"), file_before);
    // One remembered port left shows that no port-range reset took place.
    EXPECT_EQ(state->settings().ports.size(), 1u);
    EXPECT_FALSE(shell.forced);
    EXPECT_FALSE(autostart->enabled);
}

// The theme must match exactly, so case and a trailing space both matter. Port start must lie
// within 1024–64000, and both ends are accepted. A start of 20500 is refused because the new range
// covers the API port 21000, while 21001 starts past it. When both theme and port are bad, the
// theme is reported first.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveSettingsChecks,
    ::testing::Values(
        SaveCase{"theme_capital", R"({"theme":"Dark"})", "validation", "Chủ đề không hợp lệ."},
        SaveCase{"theme_blank", R"({"theme":"dark "})", "validation", "Chủ đề không hợp lệ."},
        SaveCase{"port_1023", R"({"portStart":1023,"theme":"light"})", "validation",
                 "Cổng bắt đầu phải trong khoảng 1024–64000."},
        SaveCase{"port_64001", R"({"portStart":64001})", "validation",
                 "Cổng bắt đầu phải trong khoảng 1024–64000."},
        SaveCase{"api_port_in_range", R"({"portStart":20500,"autostart":true})", "validation",
                 "Dải cổng mới chứa cổng API nội bộ 21000. Đổi cổng API trong tab API trước."},
        SaveCase{"theme_before_port", R"({"theme":"x","portStart":1})", "validation",
                 "Chủ đề không hợp lệ."},
        SaveCase{"port_1024", R"({"portStart":1024})", "", ""},
        SaveCase{"port_64000", R"({"portStart":64000})", "", ""},
        SaveCase{"port_after_api", R"({"portStart":21001})", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A failing autostart change refuses the whole patch, theme included.
TEST_F(Commands, AFailingAutostartChangesNothingNotEvenTheTheme) {
    const auto file_before = read_file(dir.path() / "data" / "settings.json");
    autostart->failure = "read-only folder";
    EXPECT_EQ(error("save_settings", R"({"patch":{"autostart":true,"theme":"light"}})"),
              (std::pair<std::string, std::string>{
                  "autostart", "Không đổi được khởi động cùng máy: read-only folder"}));
    // Posted work is run to show that no theme change was queued either.
    shell.run_posted();
    EXPECT_FALSE(shell.forced);
    EXPECT_EQ(state->settings().theme, "dark");
    // The settings file is neither created nor removed by the refused save.
    EXPECT_EQ(read_file(dir.path() / "data" / "settings.json").has_value(),
              file_before.has_value());
}

// Bypass entries are trimmed of ordinary, non-breaking and ideographic spaces, and blank entries
// are dropped. The patch's apiBase is ignored, so the view reports the current one. The view does
// not contain ports or lastKeyId.
TEST_F(Commands, SaveSettingsStoresTheGivenMembersAndAnswersTheView) {
    {
        auto settings = state->lock_settings();
        settings->ports["5"] = 21005;
        settings->last_key_id = 5;
        // The API port is placed outside the new range, so this save is not refused for covering
        // it.
        settings->local_api_enabled = true; // port 21000: outside 30000–30999
        settings->auto_rotate["5"] = 600;
    }
    auto view = ok("save_settings", R"({"patch":{
        "theme":"light","portStart":30000,
        "bypass":["  host.example\u00a0", "", " \u3000 ", "*.lan"],
        "autostart":false,"startMinimized":true,"closeToTray":false,"notifyExpiry":false,
        "autoChangeOnDead":true,"disableProxyOnError":false,"systemProxyOnConnect":true,
        "reconnectOnStart":true,"lastKeyId":null,"apiBase":"http://ignored","ports":{}}})");
    EXPECT_EQ(view, (Json{{"theme", "light"},
                          {"portStart", 30000},
                          {"bypass", {"host.example", "*.lan"}},
                          {"autostart", false},
                          {"startMinimized", true},
                          {"closeToTray", false},
                          {"notifyExpiry", false},
                          {"autoChangeOnDead", true},
                          {"disableProxyOnError", false},
                          {"systemProxyOnConnect", true},
                          {"reconnectOnStart", true},
                          {"apiBase", state->settings().api_base}}));
    EXPECT_EQ(autostart->calls, std::vector<bool>{false}); // asked although unchanged
    const Settings stored = Settings::load(dir.path() / "data");
    EXPECT_EQ(stored, state->settings());
    EXPECT_TRUE(stored.ports.empty()); // a new port range forgets remembered ports
    EXPECT_EQ(stored.last_key_id, 5);  // null leaves it
    EXPECT_EQ(stored.auto_rotate.size(), 1u);
    shell.run_posted();
    // The theme is applied by posted work, so it is only seen as forced after run_posted.
    EXPECT_EQ(shell.forced, shell::Theme::Light);
}

// The same port start keeps the remembered ports. An empty patch still writes the file again, and
// a different start clears the ports.
TEST_F(Commands, TheSamePortRangeKeepsRememberedPortsAndAnEmptyPatchStillSaves) {
    {
        auto settings = state->lock_settings();
        settings->ports["5"] = 21005;
    }
    ok("save_settings", R"({"patch":{"portStart":21001}})");
    EXPECT_EQ(state->settings().ports.size(), 1u);
    std::filesystem::remove(dir.path() / "data" / "settings.json");
    ok("save_settings", R"({"patch":{}})");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "settings.json"));
    ok("save_settings", R"({"patch":{"portStart":21002}})");
    EXPECT_TRUE(state->settings().ports.empty());
}

// Bypass entries are lower-cased and trimmed before they reach the running forwarder. An empty
// list is allowed, and reset_bypass restores the defaults in memory, on disk and in the forwarder.
TEST_F(Commands, BypassReachesRunningForwardersAndResetRestoresTheDefault) {
    set_keys({qm::test::key_item(1)});
    run_key(1);
    ok("save_settings", R"({"patch":{"bypass":[" Example.COM ", "*.lan"]}})");
    {
        auto running = state->lock_running();
        EXPECT_EQ(find_running_key(*running, 1)->forwarder.bypass(),
                  (std::vector<std::string>{"example.com", "*.lan"}));
    }
    ok("save_settings", R"({"patch":{"bypass":[]}})");
    EXPECT_TRUE(state->settings().bypass.empty());
    auto view = ok("reset_bypass");
    EXPECT_EQ(view["bypass"], Json(Settings::defaults().bypass));
    EXPECT_EQ(Settings::load(dir.path() / "data").bypass, Settings::defaults().bypass);
    // The running-keys lock is held until the end of the test while the forwarder is read.
    auto running = state->lock_running();
    EXPECT_EQ(find_running_key(*running, 1)->forwarder.bypass(),
              parse_bypass(Settings::defaults().bypass));
}

// Key 1 holds the system proxy. A new bypass is written to the proxy override value, joined with
// semicolons.
TEST_F(Commands, ANewBypassReachesTheSystemProxyOfTheKeyHoldingIt) {
    sign_in();
    fake.with_account([](qm::testing::FakeAccount& a) {
        for (auto& k : a.keys)
            k.current_proxy = "127.0.0.1:9";
    });
    auto on = run(state->enable_system_proxy(1));
    ASSERT_TRUE(on) << on.error().message;
    ok("save_settings", R"({"patch":{"bypass":[" a.example ", "*.lan"]}})");
    auto override_text = store->value(kProxyOverride);
    ASSERT_TRUE(override_text);
    EXPECT_EQ(*override_text, RegistryValue::string("a.example;*.lan"));

    // The re-apply fails: its error is the answer, the settings are stored all the same.
    store->fail_change(1, true);
    auto failed = invoke("save_settings", R"({"patch":{"bypass":["b.example"]}})");
    store->fail_change(0);
    EXPECT_FALSE(failed.ok);
    ASSERT_TRUE(failed.value.is_object()) << failed.value.dump();
    EXPECT_EQ(failed.value["kind"], "systemProxy") << failed.value.dump();
    // The settings were stored even though the answer is the systemProxy failure.
    EXPECT_EQ(Settings::load(dir.path() / "data").bypass, std::vector<std::string>{"b.example"});

    // Unchanged bypass: the system proxy is left alone.
    ok("save_settings", R"({"patch":{"closeToTray":false}})");
    // The override still holds the earlier list although the stored bypass is now b.example, which
    // shows that an unchanged bypass is not applied again.
    EXPECT_EQ(*store->value(kProxyOverride), RegistryValue::string("a.example;*.lan"));
}

TEST_F(Commands, SetAutoRotateAndRecheckIp) {
    set_keys({qm::test::key_item(1)});
    run_key(1);
    // set_auto_rotate answers the key's status. A null seconds value clears the interval, and a
    // negative value is refused as not a u64.
    auto status = ok("set_auto_rotate", R"({"keyId":1,"seconds":600})");
    EXPECT_EQ(status["keyId"], 1);
    EXPECT_EQ(status["autoRotateSecs"], 600);
    EXPECT_EQ(ok("set_auto_rotate", R"({"keyId":1,"seconds":null})")["autoRotateSecs"], nullptr);
    EXPECT_EQ(invoke("set_auto_rotate", R"({"keyId":1,"seconds":-1})").value,
              "invalid args `seconds` for command `set_auto_rotate`: invalid value: integer "
              "`-1`, expected u64");
    EXPECT_EQ(ok("recheck_ip", R"({"keyId":1})"), nullptr);
    // recheck_ip answers null, even for a key that is not listed.
    EXPECT_EQ(ok("recheck_ip", R"({"keyId":99})"), nullptr);
}

TEST_F(Commands, TheViewShowsTheSystemsAutostartAndHidesInternalSettings) {
    {
        auto settings = state->lock_settings();
        settings->ports["5"] = 21005;
        settings->auto_rotate["5"] = 60;
        settings->system_proxy_key = 5;
        settings->last_key_id = 5;
    }
    autostart->enabled = true;
    auto view = ok("get_settings");
    // The view has twelve members. autostart is read from the system, not from the stored
    // settings.
    EXPECT_EQ(view.size(), 12u);
    EXPECT_EQ(view["autostart"], true);
    for (const char* hidden : {"ports", "autoRotate", "lastKeyId", "systemProxyKey",
                               "localApiEnabled", "localApiPort", "localApiAllowPurchase"})
        EXPECT_FALSE(view.contains(hidden)) << hidden;
    autostart->query_failure = "unreadable";
    // When the system cannot be queried, autostart shows as false instead of failing the read.
    EXPECT_EQ(ok("get_settings")["autostart"], false);
}

TEST_F(Commands, AReadOnlyDataFolderStillAnswersWithTheChangeInMemory) {
    std::filesystem::remove_all(dir.path() / "data");
    // A file where the data folder should be means settings cannot be written, yet save_settings
    // and reset_bypass still answer with the change applied in memory.
    std::ofstream(dir.path() / "data") << "a file where the folder should be";
    auto view = ok("save_settings", R"({"patch":{"closeToTray":false}})");
    EXPECT_EQ(view["closeToTray"], false);
    EXPECT_FALSE(state->settings().close_to_tray);
    EXPECT_EQ(ok("reset_bypass")["bypass"], Json(Settings::defaults().bypass));
}

} // namespace
} // namespace qm::commands
