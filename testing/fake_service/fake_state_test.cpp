// The state the fake keeps between runs, so that a demo started again finds the client's
// session and the account as the last one left them. Spoken to over HTTP by the real client.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <filesystem>

#include "api/api_client.hpp"
#include "fake_service.hpp"
#include "peers/temp_dir.hpp"
#include "util/file.hpp"

namespace qm::testing {
namespace {

template <class T> T run(boost::asio::awaitable<T> task) {
    static boost::asio::thread_pool pool(2);
    return boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future).get();
}

std::shared_ptr<ApiClient> client_of(const FakeService& fake) {
    return ApiClient::create(fake.base_url(), std::make_shared<MemoryCredentialStore>(), "1.2.3")
        .value();
}

TEST(FakeState, TheAccountAndItsSessionsOutliveTheRun) {
    TempDir dir;
    const auto file = dir.path() / "cache" / "demo-state.json"; // the folder is made too
    const auto seeded = FakeAccount::seeded();
    std::optional<StoredCredentials> session;
    double balance = 0;
    {
        FakeService fake;
        ASSERT_TRUE(fake.keep_state(file).has_value());
        auto client = client_of(fake);
        auto [credentials, reply] = session_from_login_response(
            run(client->login_password(seeded.email, seeded.password, std::nullopt)).value());
        ASSERT_TRUE(credentials);
        session = credentials;
        ASSERT_TRUE(client->set_credentials(*session).has_value());
        ASSERT_TRUE(run(client->update_note(seeded.keys[1].proxy_key, "Máy nhà")));
        ASSERT_TRUE(run(client->buy_key("NORMAL", 1, 30)));
        ASSERT_TRUE(run(client->available_proxy(seeded.keys[0].proxy_key, std::nullopt)));
        balance = fake.account().balance;
        ASSERT_LT(balance, seeded.balance);
    }
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

    FakeService again;
    ASSERT_TRUE(again.keep_state(file).has_value());
    auto client = client_of(again);
    ASSERT_TRUE(client->set_credentials(*session).has_value());
    auto user = run(client->current_user()); // the token of the last run is still good
    ASSERT_TRUE(user) << user.error().display();
    EXPECT_EQ(user->balance, balance);
    auto keys = run(client->key_list()).value();
    ASSERT_EQ(keys.size(), seeded.keys.size() + 1);
    EXPECT_EQ(keys[1].note, "Máy nhà");
    EXPECT_TRUE(again.account().keys[0].last_change); // a change of IP keeps its time
}

TEST(FakeState, AFileThatIsNoStateIsRefusedAndLeftAsItIs) {
    const char* texts[] = {
        "not json",
        "[]",
        R"({"balance": 5})",
        R"({"balance": "5", "keys": [], "redeemedCodes": [], "accessTokens": [],
            "refreshTokens": [], "tokenSerial": 0, "poolIndex": 0})",
        R"({"balance": 5, "keys": [{"id": 1}], "redeemedCodes": [], "accessTokens": [],
            "refreshTokens": [], "tokenSerial": 0, "poolIndex": 0})",
    };
    for (const char* text : texts) {
        TempDir dir;
        const auto file = dir.path() / "demo-state.json";
        ASSERT_TRUE(write_file_atomic(file, text));
        FakeService fake;
        auto kept = fake.keep_state(file);
        ASSERT_FALSE(kept) << text;
        EXPECT_NE(kept.error().message.find(file.string()), std::string::npos)
            << kept.error().message;
        EXPECT_NE(kept.error().message.find("remove the file"), std::string::npos)
            << kept.error().message;
        // Nothing of it was taken up, and nothing overwrote it.
        EXPECT_EQ(fake.account().balance, FakeAccount::seeded().balance) << text;
        EXPECT_EQ(read_file(file).value(), text);
    }
}

} // namespace
} // namespace qm::testing
