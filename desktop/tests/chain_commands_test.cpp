// The sign-in, account and key commands through the real bridge: the windowless shell, the
// dispatcher's table, the real state, the fake service, and curl as the user's browser.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "commands/dispatcher.hpp"
#include "fake_platform.hpp"
#include "fake_shell.hpp"
#include "peers/child_process.hpp"
#include "platform/save_dialog.hpp"
#include "support.hpp"
#include "util/file.hpp"

namespace qm::commands {
namespace {

using namespace std::chrono_literals;
using qm::shell::testing::Answer;
using qm::shell::testing::FakeShell;
namespace fakes = qm::platform::testing;
using qm::testing::FakeReply;

// The user's browser: remembers each address and, when told to, lets curl follow it.
struct CurlBrowser final : platform::UrlOpener {
    // Fails with failure before recording anything. Otherwise it records the address and, when
    // follow is set, starts curl following redirects with the body discarded, so a real HTTP
    // client visits the sign-in address.
    Result<void, std::string> open(std::string_view url) override {
        std::lock_guard lock(mutex);
        if (failure) return unexpected(*failure);
        opened.emplace_back(url);
        if (follow)
            curls.push_back(
                std::make_unique<qm::testing::ChildProcess>(qm::testing::ChildProcess::Options{
                    .argv = {"curl", "-sL", "-o", "/dev/null", std::string(url)}}));
        return {};
    }
    // Takes the same lock as open, so the test thread can poll the count while a command opens
    // addresses.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return opened.size();
    }
    std::mutex mutex;
    bool follow = true;
    std::optional<std::string> failure;
    std::vector<std::string> opened;
    // Each curl child is kept here for the life of the browser object.
    std::vector<std::unique_ptr<qm::testing::ChildProcess>> curls;
};

// The save dialog: answers what the test chose, after running `while_open` (on the main thread).
struct FakeSaveDialog final : platform::SaveDialog {
    // Records the options, runs while_open, then returns answer; answer is empty unless a test
    // sets it, and export_ports answers with path null in that case.
    std::optional<Result<std::filesystem::path, std::string>>
    choose(const platform::SaveDialogOptions& options) override {
        shown.push_back(options);
        if (while_open) while_open();
        return answer;
    }
    std::vector<platform::SaveDialogOptions> shown;
    std::function<void()> while_open;
    std::optional<Result<std::filesystem::path, std::string>> answer;
};

// Adds to StateFixture's runtime and state a CommandServices of fakes, with all commands bound on
// the windowless shell, so each invoke runs through the real dispatcher.
class ChainCommands : public qm::test::StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        auto made = std::make_shared<CommandServices>();
        made->shell = &shell;
        made->runtime = runtime;
        made->state = state;
        made->clipboard = std::make_shared<fakes::FakeClipboard>();
        made->opener = browser;
        made->revealer = std::make_shared<fakes::FakeFileRevealer>();
        made->known_folders = std::make_shared<fakes::FakeKnownFolders>();
        made->autostart = std::make_shared<fakes::FakeAutostart>();
        made->save_dialog = dialog;
        // Replaces the known-folders fake set above with the fixture's own folders, whose
        // downloads_dir the port-list tests set.
        made->known_folders = folders;
        services = made;
        // Binds only after every service is filled in, since the commands get the finished shared
        // services object.
        bind_commands(shell, services);
    }
    // The command name goes through dump_json, so it arrives as a quoted JSON string. args_json is
    // spliced in verbatim, so a case can send a non-object such as an array.
    void send(const std::string& command, const std::string& args_json = "{}") {
        shell.page_message(R"({"op":"invoke","command":)" + dump_json(Json(command)) +
                           R"(,"args":)" + args_json + "}");
    }
    // Runs the main thread's work until `done` holds.
    bool pump_until(const std::function<bool()>& done) {
        // At most 3000 rounds with 5 ms sleeps, roughly 15 seconds of waiting, before giving up
        // and returning false.
        for (int i = 0; i < 3000; ++i) {
            shell.run_posted();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Waits until the answer count grows past its value before the send. It returns the newest
    // answer, or {false, "no answer"} when none came in time.
    Answer invoke(const std::string& command, const std::string& args_json = "{}") {
        const auto before = shell.answers.size();
        send(command, args_json);
        EXPECT_TRUE(pump_until([&] { return shell.answers.size() > before; }))
            << command << " was not answered";
        return shell.answers.size() > before ? shell.answers.back() : Answer{false, "no answer"};
    }
    // Counts the "present" calls the fake shell recorded, one for each time the window was brought
    // forward.
    std::size_t presented() { return std::ranges::count(shell.calls, std::string("present")); }
    // As the page does once it has shown a charge's answer: its kept outcome is told no more.
    void show(const Answer& charge) {
        // Only charge answers carry outcomeId; any other answer needs no "charges_shown".
        if (!charge.value.is_object() || !charge.value.contains("outcomeId")) return;
        EXPECT_TRUE(
            invoke("charges_shown", R"({"ids":[)" + charge.value.at("outcomeId").dump() + "]}").ok);
    }

    FakeShell shell;
    std::shared_ptr<CurlBrowser> browser = std::make_shared<CurlBrowser>();
    std::shared_ptr<FakeSaveDialog> dialog = std::make_shared<FakeSaveDialog>();
    std::shared_ptr<fakes::FakeKnownFolders> folders = std::make_shared<fakes::FakeKnownFolders>();
    std::shared_ptr<const CommandServices> services;
};

// Signs in through the browser fake, which lets curl follow the address. The answer must show the
// session without carrying tokens, session-changed must fire with true, and the window must be
// presented once.
TEST_F(ChainCommands, GoogleSignInThroughTheBrowser) {
    auto answer = invoke("auth_google");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.at("loggedIn"), true);
    EXPECT_FALSE(answer.value.contains("accessToken"));
    EXPECT_FALSE(answer.value.contains("refreshToken"));
    EXPECT_TRUE(api->is_logged_in());
    EXPECT_EQ(events->payloads("session-changed"), std::vector<std::string>{"true"});
    ASSERT_TRUE(pump_until([&] { return presented() == 1; }));
    EXPECT_TRUE(shell.shown);
    EXPECT_FALSE(*state->lock_google_cancel());
    // The address: the service's page with the three members, in order.
    ASSERT_EQ(browser->opened.size(), 1u);
    const std::string& address = browser->opened[0];
    EXPECT_TRUE(
        address.starts_with(fake.base_url() + "/auth/google?tenant=127.0.0.1&desktop_port="))
        << address;
    EXPECT_NE(address.find("&desktop_challenge="), std::string::npos);
}

// With follow off, the sign-in stays waiting for its callback until the cancel arrives. The count
// poll ensures the address was opened first.
TEST_F(ChainCommands, CancelledFromThePage) {
    browser->follow = false;
    const auto before = shell.answers.size();
    send("auth_google");
    ASSERT_TRUE(pump_until([&] { return browser->count() == 1; }));
    send("auth_cancel_google");
    ASSERT_TRUE(pump_until([&] { return shell.answers.size() == before + 2; }));
    // The two answers race to the main thread: the cancel's null and the sign-in's error.
    const Answer& a = shell.answers[before];
    const Answer& b = shell.answers[before + 1];
    const Answer& cancelled = a.value.is_null() ? a : b;
    const Answer& google = a.value.is_null() ? b : a;
    EXPECT_TRUE(cancelled.ok);
    EXPECT_TRUE(cancelled.value.is_null());
    ASSERT_FALSE(google.ok);
    EXPECT_EQ(google.value.at("kind"), "http");
    EXPECT_EQ(google.value.at("message"), "Đã huỷ đăng nhập Google.");
    ASSERT_TRUE(pump_until([&] { return presented() == 1; }));
    // With nothing pending the cancel still answers null.
    EXPECT_TRUE(invoke("auth_cancel_google").value.is_null());
}

// A browser that cannot open ends the sign-in with a network error that includes the opener's
// message; the window is still presented.
TEST_F(ChainCommands, ABrowserThatCannotOpen) {
    browser->failure = "no default browser";
    auto answer = invoke("auth_google");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.at("kind"), "network");
    EXPECT_EQ(answer.value.at("message"), "Không mở được trình duyệt: no default browser");
    ASSERT_TRUE(pump_until([&] { return presented() == 1; }));
}

// Covers errors from argument reading (missing key, wrong type, u32 range) next to the commands'
// own AppError kinds. install_helper answers null even for an array payload, and set_system_proxy
// accepts a null or absent keyId.
TEST_F(ChainCommands, ArgumentsAndAnswersThroughTheBridge) {
    struct Case {
        const char* command;
        const char* args;
        bool ok;
        std::string expected; // the answer as compact JSON (for an AppError: its kind)
    };
    const Case cases[] = {
        {"auth_login_phone", R"({"phone":"0900000000"})", false,
         R"("invalid args `forceResend` for command `auth_login_phone`: command auth_login_phone missing required key forceResend")"},
        {"auth_login_password", R"({"identifier":"demo","password":5})", false,
         R"("invalid args `password` for command `auth_login_password`: invalid type: integer `5`, expected a string")"},
        {"auth_login_phone", R"({"phone":" 0900000000 ","forceResend":false})", true,
         R"({"loggedIn":false,"message":"Đã gửi mã OTP","otpSent":true})"},
        {"activate_phone", R"({"phone":"0911"})", false, "notLoggedIn"},
        {"auth_api_key", R"({"apiKey":"short"})", false, "validation"},
        {"get_deposits", R"({"page":-1})", false,
         R"("invalid args `page` for command `get_deposits`: invalid value: integer `-1`, expected u32")"},
        {"install_helper", R"([1,"junk"])", true, "null"},
        {"connect_key", R"({"keyId":1})", false,
         R"("invalid args `systemProxy` for command `connect_key`: command connect_key missing required key systemProxy")"},
        {"test_proxy", R"({"keyId":1})", false, "notConnected"},
        {"set_system_proxy", R"({"keyId":null})", true, "null"},
        {"set_system_proxy", R"({})", true, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto answer = invoke(c.command, c.args);
        EXPECT_EQ(answer.ok, c.ok);
        // A rejected object is an AppError and is compared by its kind; every other answer is
        // compared as compact JSON.
        if (answer.value.is_object() && !c.ok) {
            EXPECT_EQ(answer.value.value("kind", ""), c.expected);
        } else {
            EXPECT_EQ(answer.value.dump(), c.expected);
        }
    }
}

TEST_F(ChainCommands, SignedInAccountAndKeys) {
    // The identifier is sent with spaces on both sides, and the sign-in still succeeds.
    auto signed_in = invoke("auth_login_password",
                            R"({"identifier":" demo@quillmark.test ","password":"matkhau123"})");
    ASSERT_TRUE(signed_in.ok) << signed_in.value.dump();
    EXPECT_EQ(signed_in.value.at("loggedIn"), true);
    auto user = invoke("get_user");
    ASSERT_TRUE(user.ok);
    EXPECT_FALSE(user.value.contains("apiKey"));
    EXPECT_EQ(user.value.at("balance"), 250000.0);
    auto rows = invoke("get_keys", R"({"refresh":true})");
    ASSERT_TRUE(rows.ok);
    EXPECT_EQ(rows.value.size(), 3u);
    EXPECT_TRUE(invoke("get_pricing").ok);
    EXPECT_TRUE(invoke("get_provinces").ok);
    EXPECT_TRUE(invoke("get_bank_info").ok);
    // A request for page 0 comes back with meta.page 1.
    auto deposits = invoke("get_deposits", R"({"page":0})");
    ASSERT_TRUE(deposits.ok);
    EXPECT_EQ(deposits.value.at("meta").at("page"), 1);
    auto gift = invoke("redeem_gift", R"({"code":" QUA-TANG-100K "})");
    ASSERT_TRUE(gift.ok) << gift.value.dump();
}

TEST_F(ChainCommands, KeysOfTheAccountAndSignOut) {
    // Logging out while already signed out still answers null.
    EXPECT_TRUE(invoke("logout").value.is_null()); // signed out already: still null
    sign_in();
    // The balance pays for the purchases below, and the proxy set on every key gives open_ports
    // something to open.
    fake.with_account([](auto& a) {
        a.balance = 10'000'000;
        for (auto& k : a.keys)
            k.current_proxy = "127.0.0.1:9";
    });
    ASSERT_TRUE(invoke("get_keys", R"({"refresh":false})").ok);

    auto note = invoke("update_note", R"({"keyId":1,"note":""})");
    ASSERT_TRUE(note.ok) << note.value.dump();
    EXPECT_TRUE(note.value.is_null());
    const auto notes = fake.requests_to("/client/key/note");
    ASSERT_EQ(notes.size(), 1u);
    // An empty note is still sent to the service, as an empty string.
    EXPECT_EQ(notes[0].json->at("note"), "");

    // The empty-list call may succeed or fail. On success, the members must come in this exact
    // order; on failure the value must still be an object.
    auto none = invoke("open_ports", R"({"keyIds":[]})");
    if (none.ok) {
        std::vector<std::string> members;
        for (const auto& [name, value] : none.value.items())
            members.push_back(name);
        EXPECT_EQ(members,
                  (std::vector<std::string>{"start", "end", "opened", "failed", "skipped"}));
    } else {
        EXPECT_TRUE(none.value.is_object()) << none.value.dump();
    }
    // Key 1 belongs to the account and is opened; 99 does not and is listed as skipped with its
    // reason.
    auto opened = invoke("open_ports", R"({"keyIds":[1,99]})");
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    EXPECT_EQ(opened.value.at("opened").size(), 1u);
    EXPECT_EQ(opened.value.at("opened")[0].at("keyId"), 1);
    EXPECT_EQ(opened.value.at("skipped")[0].dump(),
              R"({"keyId":99,"reason":"Không tìm thấy key"})");

    EXPECT_EQ(
        invoke("buy_key", R"({"keyType":"VIP","duration":30})").value.dump(),
        R"("invalid args `quantity` for command `buy_key`: command buy_key missing required key quantity")");
    auto zero = invoke("buy_key", R"({"keyType":"VIP","quantity":0,"duration":30})");
    ASSERT_FALSE(zero.ok);
    EXPECT_EQ(zero.value.at("kind"), "validation");
    EXPECT_EQ(zero.value.at("message"), "Thông tin mua key không hợp lệ.");
    auto bought = invoke("buy_key", R"({"keyType":"NORMAL","quantity":1,"duration":30})");
    ASSERT_TRUE(bought.ok) << bought.value.dump();
    // Each with the id the page says it showed it by.
    EXPECT_EQ(bought.value.dump(), R"({"count":1,"keyIds":[4],"outcomeId":1})");
    // The service's expiredAt as it came, null when its reply has none.
    fake.script("POST", "/client/key/renewal",
                FakeReply::json(200, {{"expiredAt", 1745000000}, {"message", "ok"}}), 1);
    auto renewed = invoke("renew_key", R"({"keyId":2,"duration":30})");
    ASSERT_TRUE(renewed.ok) << renewed.value.dump();
    EXPECT_EQ(renewed.value.dump(), R"({"expiredAt":1745000000,"outcomeId":2})");
    fake.script("POST", "/client/key/renewal", FakeReply::json(200, {{"message", "ok"}}), 1);
    renewed = invoke("renew_key", R"({"keyId":2,"duration":30})");
    ASSERT_TRUE(renewed.ok) << renewed.value.dump();
    EXPECT_EQ(renewed.value.dump(), R"({"expiredAt":null,"outcomeId":3})");

    // Clears the earlier events, so only this logout's session-changed is counted.
    events->clear();
    EXPECT_TRUE(invoke("logout").value.is_null());
    EXPECT_FALSE(api->is_logged_in());
    EXPECT_FALSE(state->key_status(1).connected);
    EXPECT_EQ(events->payloads("session-changed"), std::vector<std::string>{"false"});
}

// A charge whose answer came while its account was signed out is taken by that account's next
// sign-in, once, as the page shows it.
TEST_F(ChainCommands, AChargeEndedWhileSignedOutIsTakenOnceByItsAccount) {
    sign_in();
    auto gate = std::make_shared<qm::testing::FakeGate>();
    // Both replies wait on the gate until released. The purchase reply is marked acting, so it
    // counts as made on the service even though the reply is a 500.
    fake.script("POST", "/client/key/buy",
                FakeReply::json(500, {{"message", "Hệ thống đang bảo trì."}}).acting().held_by(gate), 1);
    fake.script("POST", "/client/key/renewal",
                FakeReply::json(500, {{"message", "Hệ thống đang bảo trì."}}).held_by(gate), 1);
    const auto before = shell.answers.size();
    send("buy_key", R"({"keyType":"NORMAL","quantity":1,"duration":30})");
    send("renew_key", R"({"keyId":2,"duration":30})");
    // Both charges are held at the service before the sign-out, so they end while signed out. The
    // three answers awaited are the purchase's, the renewal's and the logout's.
    ASSERT_TRUE(gate->wait_until_held(2));
    EXPECT_TRUE(invoke("logout").value.is_null());
    gate->release();
    ASSERT_TRUE(pump_until([&] { return shell.answers.size() == before + 3; }));
    EXPECT_FALSE(invoke("take_charge_outcomes").ok) << "nobody to tell while signed out";

    sign_in();
    auto told = invoke("take_charge_outcomes");
    ASSERT_TRUE(told.ok) << told.value.dump();
    ASSERT_EQ(told.value.size(), 2u) << told.value.dump();
    // Outcomes come in no fixed order and are told apart by their charge member.
    auto bought = told.value[0].at("charge") == "buy" ? told.value[0] : told.value[1];
    const auto renewal = told.value[0].at("charge") == "buy" ? told.value[1] : told.value[0];
    // Each with the id the page names once it has shown it.
    EXPECT_TRUE(bought.at("id").is_number_unsigned());
    EXPECT_NE(bought.at("id"), renewal.at("id"));
    bought.erase("id");
    const auto new_key = fake.account().keys.back().id;
    // The purchase reads as made, carrying the newest key of the account, while the renewal failed
    // with the service's message.
    EXPECT_EQ(bought, Json::parse(R"({"charge":"buy","keyType":"NORMAL","quantity":1,"duration":30,)"
                                  R"("outcome":"made","count":1,"keyIds":[)" +
                                  std::to_string(new_key) + R"(],"error":null})"));
    EXPECT_EQ(renewal.at("outcome"), "failed");
    EXPECT_EQ(renewal.at("keyId"), 2);
    EXPECT_EQ(renewal.at("error").at("message"), "Hệ thống đang bảo trì.");
    // A second take returns nothing: each outcome is taken once.
    EXPECT_EQ(invoke("take_charge_outcomes").value.dump(), "[]");
}

// An outcome the page was handed is kept until the page says it showed it: a sign-in that ended
// first showed nothing, and the next sign-in of the account is handed it again; until then it
// holds that account's next charge of the kind, and says why.
TEST_F(ChainCommands, AKeptOutcomeStaysKeptUntilThePageSaysItShowedIt) {
    fake.with_account([](qm::testing::FakeAccount& a) { a.balance = 10'000'000; });
    // Runs the same story for a purchase and then a renewal, each with its own scripted failing
    // reply.
    for (const bool renewal : {false, true}) {
        SCOPED_TRACE(renewal ? "renewal" : "purchase");
        const std::string command = renewal ? "renew_key" : "buy_key";
        const std::string args = renewal ? R"({"keyId":2,"duration":30})"
                                         : R"({"keyType":"NORMAL","quantity":1,"duration":30})";
        // Drops the previous round's scripts, so only this round's held reply applies.
        fake.clear_scripts();
        sign_in();
        auto gate = std::make_shared<qm::testing::FakeGate>();
        fake.script("POST", renewal ? "/client/key/renewal" : "/client/key/buy",
                    FakeReply::json(500, {{"message", "Hệ thống đang bảo trì."}}).held_by(gate), 1);
        const auto before = shell.answers.size();
        send(command, args);
        ASSERT_TRUE(gate->wait_until_held(1));
        EXPECT_TRUE(invoke("logout").value.is_null());
        gate->release();
        // Two answers are awaited: the charge's, which ended after the sign-out, and the logout's.
        ASSERT_TRUE(pump_until([&] { return shell.answers.size() == before + 2; }));

        sign_in();
        auto told = invoke("take_charge_outcomes");
        ASSERT_TRUE(told.ok) << told.value.dump();
        ASSERT_EQ(told.value.size(), 1u) << told.value.dump();
        const Json id = told.value[0].value("id", Json());
        EXPECT_TRUE(id.is_number()) << told.value.dump();
        // Signed out before the page showed it.
        EXPECT_TRUE(invoke("logout").value.is_null());
        sign_in();
        // While the outcome is still unshown, the same kind of charge is refused as busy with the
        // kind-specific message.
        auto held = invoke(command, args);
        ASSERT_FALSE(held.ok) << held.value.dump();
        EXPECT_EQ(held.value.at("kind"), "busy");
        EXPECT_EQ(held.value.at("message"),
                  renewal ? "Lượt gia hạn trước của key này đã có kết quả, đang chờ hiện lên. "
                            "Vui lòng đợi giây lát."
                          : "Lượt mua key trước đã có kết quả, đang chờ hiện lên. Vui lòng đợi "
                            "giây lát.");
        told = invoke("take_charge_outcomes");
        ASSERT_TRUE(told.ok) << told.value.dump();
        ASSERT_EQ(told.value.size(), 1u) << told.value.dump();
        EXPECT_EQ(told.value[0].value("id", Json()), id) << "the same outcome, still kept";
        EXPECT_EQ(told.value[0].at("outcome"), "failed");

        // Once the page names the id as shown, the outcome is dropped: the next sign-in takes
        // nothing, and a new charge goes through.
        ASSERT_TRUE(invoke("charges_shown", R"({"ids":[)" + id.dump() + "]}").ok);
        EXPECT_TRUE(invoke("logout").value.is_null());
        sign_in();
        EXPECT_EQ(invoke("take_charge_outcomes").value.dump(), "[]");
        auto again = invoke(command, args);
        EXPECT_TRUE(again.ok) << again.value.dump();
        show(again);
        EXPECT_TRUE(invoke("logout").value.is_null());
    }
}

// The window's own charge comes back with the id its outcome is kept under, whichever sign-in
// the native side found at its end: the page, which may hear of a sign-out later or sooner than
// the native side, says whether it showed it, and only what it did not show is told at the next
// sign-in of the account.
TEST_F(ChainCommands, AWindowChargeIsShownOnceWhereverItsSignOutFalls) {
    fake.with_account([](qm::testing::FakeAccount& a) { a.balance = 10'000'000; });
    const struct {
        const char* name;
        bool renewal;
        bool signs_out_first; // before the answer comes, else after it
        bool page_shows;
    } cases[] = {
        {"purchase answered as it signs out, shown by the page", false, true, true},
        {"purchase answered as it signs out, the page hearing of it first", false, true, false},
        {"purchase answered to its sign-in, shown", false, false, true},
        {"purchase answered to its sign-in, which ends before the page shows it", false, false,
         false},
        {"renewal answered as it signs out, shown by the page", true, true, true},
        {"renewal answered to its sign-in, which ends before the page shows it", true, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string command = c.renewal ? "renew_key" : "buy_key";
        const std::string args = c.renewal ? R"({"keyId":2,"duration":30})"
                                           : R"({"keyType":"NORMAL","quantity":1,"duration":30})";
        fake.clear_scripts();
        sign_in();
        auto gate = std::make_shared<qm::testing::FakeGate>();
        fake.script("POST", c.renewal ? "/client/key/renewal" : "/client/key/buy",
                    FakeReply::json(500, {{"message", "Hệ thống đang bảo trì."}}).held_by(gate), 1);
        const auto before = shell.answers.size();
        send(command, args);
        ASSERT_TRUE(gate->wait_until_held(1));
        if (c.signs_out_first) {
            EXPECT_TRUE(invoke("logout").value.is_null());
        }
        gate->release();
        // When the sign-out comes first, the logout's answer is awaited as well as the charge's;
        // otherwise only the charge's.
        const auto answered = before + (c.signs_out_first ? 2 : 1);
        ASSERT_TRUE(pump_until([&] { return shell.answers.size() == answered; }));
        // The charge's answer is the one object among the new answers; the logout answers null.
        const auto answer = std::ranges::find_if(
            shell.answers.begin() + static_cast<std::ptrdiff_t>(before), shell.answers.end(),
            [](const Answer& a) { return a.value.is_object(); });
        ASSERT_NE(answer, shell.answers.end());
        const Json id = answer->value.value("outcomeId", Json());
        EXPECT_TRUE(id.is_number()) << answer->value.dump();
        if (c.page_shows) {
            ASSERT_TRUE(invoke("charges_shown", R"({"ids":[)" + id.dump() + "]}").ok);
        }
        if (!c.signs_out_first) {
            EXPECT_TRUE(invoke("logout").value.is_null());
        }

        sign_in();
        auto told = invoke("take_charge_outcomes");
        ASSERT_TRUE(told.ok) << told.value.dump();
        // An outcome the page reported as shown is not handed out again. Otherwise the next
        // sign-in gets it once, under the same id.
        if (c.page_shows) {
            EXPECT_EQ(told.value.dump(), "[]");
        } else {
            ASSERT_EQ(told.value.size(), 1u) << told.value.dump();
            EXPECT_EQ(told.value[0].value("id", Json()), id);
            ASSERT_TRUE(invoke("charges_shown", R"({"ids":[)" + id.dump() + "]}").ok);
        }
        auto again = invoke(command, args);
        EXPECT_TRUE(again.ok) << "held by nothing once shown: " << again.value.dump();
        show(again);
        EXPECT_TRUE(invoke("logout").value.is_null());
    }
}

class PortLists : public ChainCommands {
protected:
    // Sets TZ to UTC and fixes the clock, so the stamp in the suggested export name does not
    // depend on the machine's zone. Keys 1 and 3 are running; key 2 is not.
    void SetUp() override {
        ChainCommands::SetUp();
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        clock->set(*UtcTime::parse_rfc3339("2025-03-07T09:05:00Z"));
        first = port_of_running(1);
        third = port_of_running(3);
    }
    std::uint16_t port_of_running(std::int64_t id) {
        run_key(id);
        return port_of(id);
    }
    std::string line(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port) + "\n"; }
    qm::testing::TempDir target;
    std::uint16_t first = 0, third = 0;
};

TEST_F(PortLists, CopyAndExport) {
    // The repeated 3 is counted once: 1 and 3 are running (count 2) and 2 is not (missing 1). The
    // clipboard gets their lines in the order asked for.
    auto copied = invoke("copy_ports", R"({"keyIds":[1,2,3,3]})");
    ASSERT_TRUE(copied.ok) << copied.value.dump();
    EXPECT_EQ(copied.value.dump(), R"({"count":2,"missing":1,"path":null})");
    auto& clipboard = static_cast<fakes::FakeClipboard&>(*services->clipboard);
    ASSERT_EQ(clipboard.texts.size(), 1u);
    EXPECT_EQ(clipboard.texts[0], line(first) + line(third));

    // Nothing open among them: no dialog at all.
    auto empty = invoke("export_ports", R"({"keyIds":[2]})");
    ASSERT_FALSE(empty.ok);
    EXPECT_EQ(empty.value.at("kind"), "empty");
    EXPECT_TRUE(dialog->shown.empty());

    // Cancelled.
    folders->downloads_dir = target.path();
    // No answer is set, so the dialog counts as cancelled and the path is null. The dialog is
    // offered the downloads folder and a name stamped with the fixed clock.
    auto cancelled = invoke("export_ports", R"({"keyIds":[1,2,3]})");
    ASSERT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.value.dump(), R"({"count":2,"missing":1,"path":null})");
    ASSERT_EQ(dialog->shown.size(), 1u);
    EXPECT_EQ(dialog->shown[0].suggested_name, "quillmark-cong-20250307-0905.txt");
    EXPECT_EQ(dialog->shown[0].folder, target.path());

    // Saved under a name without extension, with the keys gone while the dialog was open.
    dialog->answer = target.path() / "list";
    dialog->while_open = [&] { state->lock_running()->clear(); };
    auto saved = invoke("export_ports", R"({"keyIds":[3,1]})");
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(saved.value.at("path"), (target.path() / "list.txt").string());
    EXPECT_EQ(read_file(target.path() / "list.txt").value_or(""), line(third) + line(first));
}

} // namespace
} // namespace qm::commands
