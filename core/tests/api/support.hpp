#pragma once
// Runs coroutines of the code under test on a small thread pool, as the program's runtime does.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>

#include "api/api_client.hpp"
#include "fake_service.hpp"

namespace qm::test {

inline boost::asio::thread_pool& runtime() {
    static boost::asio::thread_pool pool(3);
    return pool;
}

// On a strand of its own: cancellation slots are not thread-safe, so a task that races
// operations (awaitable operators) must see their completions one at a time.
template <class T> T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime()), std::move(task),
                                 boost::asio::use_future)
        .get();
}

// A client of the fake service over a memory store; retries are quick so tests stay short.
inline std::shared_ptr<ApiClient> client_for(const testing::FakeService& fake,
                                             std::shared_ptr<CredentialStore> store = nullptr) {
    if (!store) store = std::make_shared<MemoryCredentialStore>();
    auto client = ApiClient::create(fake.base_url(), std::move(store), "1.2.3");
    client.value()->set_retry_delay(std::chrono::milliseconds(20));
    return *client;
}

inline std::shared_ptr<ApiClient>
signed_in_client(testing::FakeService& fake, std::shared_ptr<CredentialStore> store = nullptr) {
    auto client = client_for(fake, std::move(store));
    auto [access, refresh] = fake.issue_tokens();
    EXPECT_TRUE(client->set_credentials(StoredCredentials::Session{access, refresh}).has_value());
    return client;
}

} // namespace qm::test
