/*
 * Tests the runtime's thread pool. Blocking work runs off the calling thread. A thrown exception
 * comes back as an error, and a void task as plain success. Dropping the runtime from one of its
 * own threads must also finish.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "state/runtime.hpp"

namespace qm {
namespace {

TEST(Runtime, BlockingWorkAndItsFailures) {
    // The requested count of connection contexts sets how many connection executors the forwarders
    // get.
    auto rt = Runtime::create({.connection_contexts = 2});
    EXPECT_EQ(rt->forwarder_executors().connections.size(), 2u);
    // Runs the blocking function as a coroutine on the runtime and blocks this thread on its
    // future until it finishes.
    auto on_pool = [&](auto fn) {
        return boost::asio::co_spawn(rt->executor(), rt->run_blocking(std::move(fn)),
                                     boost::asio::use_future)
            .get();
    };
    const auto caller = std::this_thread::get_id();
    // The answer is 7 only if the function ran on a thread other than the test's.
    auto answered = on_pool([caller] { return std::this_thread::get_id() != caller ? 7 : 0; });
    EXPECT_EQ(answered, 7);
    auto thrown = on_pool([]() -> int { throw std::runtime_error("registry gone"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message, "task failed: registry gone");
    EXPECT_TRUE(on_pool([] {}));
}

// The last owner may let go on one of the runtime's own threads (a task holding the state).
TEST(Runtime, LastOwnerLettingGoOnItsOwnThread) {
    auto rt = Runtime::create();
    std::promise<void> done;
    auto executor = rt->executor();
    // The posted task holds the only owner. Resetting it inside the task drops the runtime from
    // its own thread, and the test passes if `done` is reached.
    boost::asio::post(executor, [rt = std::move(rt), &done]() mutable {
        rt.reset();
        done.set_value();
    });
    done.get_future().get();
}

} // namespace
} // namespace qm
