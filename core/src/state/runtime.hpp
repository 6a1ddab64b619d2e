#pragma once
// The program's runtime: one task context on a few threads for every coroutine, a blocking pool
// for work that may stall for a moment (settings stores, name lookups), a keychain pool for
// calls that may wait minutes for a person to answer the keyring's prompt, and single-threaded
// contexts for the forwarders' connections.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "forwarder/forwarder.hpp"
#include "util/result.hpp"

namespace qm {

struct RuntimeOptions {
    unsigned task_threads = 2;        // clamped to 2..4
    unsigned blocking_threads = 4;    // at least 1
    unsigned keychain_threads = 4;    // at least 1
    unsigned connection_contexts = 2; // at most 4; 0 runs connections on the task context
};

class Runtime {
public:
    // Starts every thread, and raises the open-file limit first: a busy key port holds two
    // descriptors per connection.
    static std::shared_ptr<Runtime> create(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor();
    boost::asio::any_io_executor blocking_executor();
    boost::asio::any_io_executor keychain_executor();
    const ForwarderExecutors& forwarder_executors() const { return forwarder_executors_; }

    // Runs `fn` on the blocking pool and resumes the caller with its result. An exception out of
    // `fn` (or the task being cut short) is a task failure, reported with its text.
    template <class Fn>
    auto run_blocking(Fn fn) -> boost::asio::awaitable<Result<std::invoke_result_t<Fn&>, Failure>> {
        return run_on(blocking_executor(), std::move(fn));
    }
    // The same on the keychain pool, for `fn` that calls the keychain: its prompt may keep the
    // thread for minutes, which must stall neither name lookups nor the proxy switch.
    template <class Fn>
    auto run_keychain(Fn fn) -> boost::asio::awaitable<Result<std::invoke_result_t<Fn&>, Failure>> {
        return run_on(keychain_executor(), std::move(fn));
    }

    // Stops every context and joins its threads; tasks still suspended are dropped. Idempotent.
    void stop();
    // True from the start of stop(): no task runs any more, though blocking work may still end.
    bool stopped() const { return tasks_ && tasks_->stopped(); }

private:
    Runtime() = default;

    template <class Fn>
    static auto run_on(boost::asio::any_io_executor where, Fn fn)
        -> boost::asio::awaitable<Result<std::invoke_result_t<Fn&>, Failure>> {
        try {
            // The function travels as a parameter of the coroutine, so that it lives in the
            // coroutine's own frame rather than in a closure that may be gone.
            co_return co_await boost::asio::co_spawn(where, call(std::move(fn)),
                                                     boost::asio::use_awaitable);
        } catch (const std::exception& e) {
            co_return fail(std::string("task failed: ") + e.what());
        } catch (...) {
            co_return fail("task failed");
        }
    }

    template <class Fn>
    static boost::asio::awaitable<Result<std::invoke_result_t<Fn&>, Failure>> call(Fn fn) {
        if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
            fn();
            co_return Result<void, Failure>{};
        } else {
            co_return fn();
        }
    }

    std::unique_ptr<boost::asio::io_context> tasks_;
    std::unique_ptr<boost::asio::thread_pool> blocking_;
    std::unique_ptr<boost::asio::thread_pool> keychain_;
    std::vector<std::unique_ptr<boost::asio::io_context>> connection_contexts_;
    std::vector<std::thread> threads_;
    ForwarderExecutors forwarder_executors_;
    std::vector<std::function<void()>> release_work_;
};

} // namespace qm
