// Reading a large key list, and whole calls through the curl thread against the local fake.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "api/api_client.hpp"
#include "api/decode_response.hpp"
#include "fake_service.hpp"

namespace {

// Builds the text of a JSON array of n key objects. Every third key, where i is divisible by 3, is
// "VIP" and the others are "NORMAL". Each object also carries a nested "unknown" member, so the
// reader meets a field outside the key's own. For n = 500 the proxy keys run from PK-NORMAL-100000
// to PK-NORMAL-100499.
std::string key_list_body(int n) {
    qm::Json list = qm::Json::array();
    for (int i = 0; i < n; ++i) {
        list.push_back({{"id", i},
                        {"proxyKey", "PK-NORMAL-" + std::to_string(100000 + i)},
                        {"keyType", i % 3 ? "NORMAL" : "VIP"},
                        {"isActive", true},
                        {"expiredAt", "2027-06-30T17:00:00.000Z"},
                        {"note", "Máy văn phòng số " + std::to_string(i)},
                        {"currentProxy", "10.0.0.1:8080"},
                        {"currentProvince", "Hà Nội"},
                        {"unknown", {{"nested", i}}}});
    }
    return list.dump();
}

void BM_DecodeKeyList(benchmark::State& state) {
    // The body is built once, outside the timed loop. Each iteration therefore times copying the
    // body, decoding the response and reading the key list, but not generating the JSON.
    const std::string body = key_list_body(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        qm::http::Response r;
        r.status = 200;
        r.headers.emplace_back("Content-Type", "application/json");
        // A fresh copy goes in on each pass because the response is moved into decode_response on
        // the next line.
        r.body = body;
        auto keys = qm::read_key_list(qm::decode_response(std::move(r)).value());
        benchmark::DoNotOptimize(keys);
    }
    // Bytes processed are iterations times body length, so the reported rate is JSON bytes read
    // per second for the chosen list size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// Runs a 10-key list and a 500-key list so that per-call overhead can be told apart from per-key
// cost.
BENCHMARK(BM_DecodeKeyList)->Arg(10)->Arg(500);

// Each iteration spawns the pricing coroutine on a two-thread pool and blocks on its future. One
// iteration is therefore one whole call to the fake service, and a failed result turns the run
// into an error skip.
void BM_PricingCall(benchmark::State& state) {
    qm::testing::FakeService fake;
    auto client = qm::ApiClient::create(fake.base_url(),
                                        std::make_shared<qm::MemoryCredentialStore>(), "bench")
                      .value();
    boost::asio::thread_pool pool(2);
    for (auto _ : state) {
        auto prices = boost::asio::co_spawn(pool, client->pricing(), boost::asio::use_future).get();
        if (!prices) state.SkipWithError("call failed");
    }
}
BENCHMARK(BM_PricingCall)->Unit(benchmark::kMicrosecond);

// A call that changes something goes out on a connection of its own, unlike a read.
void BM_NoteCall(benchmark::State& state) {
    qm::testing::FakeService fake;
    // Only this benchmark creates the client with tokens issued by the fake. It targets the first
    // key of the fake's account.
    const auto [access, refresh] = fake.issue_tokens();
    const std::string key = fake.account().keys[0].proxy_key;
    auto client = qm::ApiClient::create(fake.base_url(),
                                        std::make_shared<qm::MemoryCredentialStore>(), "bench",
                                        qm::StoredCredentials::Session{access, refresh})
                      .value();
    boost::asio::thread_pool pool(2);
    for (auto _ : state) {
        auto noted = boost::asio::co_spawn(pool, client->update_note(key, "bench"),
                                           boost::asio::use_future)
                         .get();
        if (!noted) state.SkipWithError("call failed");
    }
}
BENCHMARK(BM_NoteCall)->Unit(benchmark::kMicrosecond);

// A change of IP is a GET, yet it changes the key: it too goes out on a connection of its own.
void BM_ChangeIpCall(benchmark::State& state) {
    qm::testing::FakeService fake;
    const std::string key = fake.account().keys[0].proxy_key;
    auto client = qm::ApiClient::create(fake.base_url(),
                                        std::make_shared<qm::MemoryCredentialStore>(), "bench")
                      .value();
    boost::asio::thread_pool pool(2);
    for (auto _ : state) {
        auto changed = boost::asio::co_spawn(pool, client->available_proxy(key, std::nullopt),
                                             boost::asio::use_future)
                           .get();
        if (!changed) state.SkipWithError("call failed");
    }
}
BENCHMARK(BM_ChangeIpCall)->Unit(benchmark::kMicrosecond);

// In each iteration n province calls are all started on a four-thread pool before any is awaited,
// so they overlap. Items processed counts every call: with Arg(32), 32 per iteration.
void BM_ConcurrentCalls(benchmark::State& state) {
    qm::testing::FakeService fake;
    auto client = qm::ApiClient::create(fake.base_url(),
                                        std::make_shared<qm::MemoryCredentialStore>(), "bench")
                      .value();
    boost::asio::thread_pool pool(4);
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::future<qm::Result<std::vector<qm::Province>, qm::ApiError>>> calls;
        for (int i = 0; i < n; ++i)
            calls.push_back(
                boost::asio::co_spawn(pool, client->provinces(), boost::asio::use_future));
        // The futures are awaited in start order, so an iteration ends only when its slowest call
        // has finished.
        for (auto& c : calls)
            benchmark::DoNotOptimize(c.get());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ConcurrentCalls)->Arg(32)->Unit(benchmark::kMillisecond);

} // namespace

// Supplies a main that reads the benchmark flags and runs every benchmark registered above.
BENCHMARK_MAIN();
