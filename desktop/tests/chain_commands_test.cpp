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
#include "support.hpp"

namespace qm::commands {
namespace {

using namespace std::chrono_literals;
using qm::shell::testing::Answer;
using qm::shell::testing::FakeShell;
namespace fakes = qm::platform::testing;

// The user's browser: remembers each address and, when told to, lets curl follow it.
struct CurlBrowser final : platform::UrlOpener {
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
    std::size_t count() {
        std::lock_guard lock(mutex);
        return opened.size();
    }
    std::mutex mutex;
    bool follow = true;
    std::optional<std::string> failure;
    std::vector<std::string> opened;
    std::vector<std::unique_ptr<qm::testing::ChildProcess>> curls;
};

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
        services = made;
        bind_commands(shell, services);
    }
    void send(const std::string& command, const std::string& args_json = "{}") {
        shell.page_message(R"({"op":"invoke","command":)" + dump_json(Json(command)) +
                           R"(,"args":)" + args_json + "}");
    }
    // Runs the main thread's work until `done` holds.
    bool pump_until(const std::function<bool()>& done) {
        for (int i = 0; i < 3000; ++i) {
            shell.run_posted();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    Answer invoke(const std::string& command, const std::string& args_json = "{}") {
        const auto before = shell.answers.size();
        send(command, args_json);
        EXPECT_TRUE(pump_until([&] { return shell.answers.size() > before; }))
            << command << " was not answered";
        return shell.answers.size() > before ? shell.answers.back() : Answer{false, "no answer"};
    }
    std::size_t presented() { return std::ranges::count(shell.calls, std::string("present")); }

    FakeShell shell;
    std::shared_ptr<CurlBrowser> browser = std::make_shared<CurlBrowser>();
    std::shared_ptr<const CommandServices> services;
};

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

TEST_F(ChainCommands, CancelledFromThePage) {
    browser->follow = false;
    const auto before = shell.answers.size();
    send("auth_google");
    ASSERT_TRUE(pump_until([&] { return browser->count() == 1; }));
    auto cancelled = invoke("auth_cancel_google");
    ASSERT_TRUE(cancelled.ok);
    EXPECT_TRUE(cancelled.value.is_null());
    ASSERT_TRUE(pump_until([&] { return shell.answers.size() == before + 2; }));
    const Answer& google = shell.answers[before + 1];
    ASSERT_FALSE(google.ok);
    EXPECT_EQ(google.value.at("kind"), "http");
    EXPECT_EQ(google.value.at("message"), "Đã huỷ đăng nhập Google.");
    ASSERT_TRUE(pump_until([&] { return presented() == 1; }));
    // With nothing pending the cancel still answers null.
    EXPECT_TRUE(invoke("auth_cancel_google").value.is_null());
}

TEST_F(ChainCommands, ABrowserThatCannotOpen) {
    browser->failure = "no default browser";
    auto answer = invoke("auth_google");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.at("kind"), "network");
    EXPECT_EQ(answer.value.at("message"), "Không mở được trình duyệt: no default browser");
    ASSERT_TRUE(pump_until([&] { return presented() == 1; }));
}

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
        if (answer.value.is_object() && !c.ok) {
            EXPECT_EQ(answer.value.value("kind", ""), c.expected);
        } else {
            EXPECT_EQ(answer.value.dump(), c.expected);
        }
    }
}

TEST_F(ChainCommands, SignedInAccountAndKeys) {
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
    auto deposits = invoke("get_deposits", R"({"page":0})");
    ASSERT_TRUE(deposits.ok);
    EXPECT_EQ(deposits.value.at("meta").at("page"), 1);
    auto gift = invoke("redeem_gift", R"({"code":" QUA-TANG-100K "})");
    ASSERT_TRUE(gift.ok) << gift.value.dump();
}

} // namespace
} // namespace qm::commands
