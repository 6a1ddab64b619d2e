/*
 * Owns the threads the core runs on: a shared task context, up to four single-threaded connection
 * contexts for forwarders, a blocking pool and a keychain pool. create starts every thread and
 * keeps each context alive with a work guard. stop releases the guards, stops every context and
 * pool, and joins the threads. The destructor calls stop; when it runs on one of these threads, it
 * leaks the contexts so that thread is not left inside a freed one.
 */
#include "state/runtime.hpp"

#include <algorithm>

#include "state/state_log.hpp"
#include <boost/asio/executor_work_guard.hpp>

#include "forwarder/fd_limit.hpp"

namespace qm {
namespace asio = boost::asio;

std::shared_ptr<Runtime> Runtime::create(RuntimeOptions options) {
    // Failing to raise the limit is only logged; the runtime is built either way.
    if (auto limit = raise_open_file_limit(); limit) {
        state_log().debug("open file limit {}", *limit);
    } else {
        state_log().warn("raising the open file limit failed: {}", limit.error().message());
    }
    std::shared_ptr<Runtime> rt(new Runtime());
    // Example: task_threads 1 becomes 2 and 8 becomes 4; connection_contexts 0 gives no connection
    // executors at all.
    const unsigned task_threads = std::clamp(options.task_threads, 2u, 4u);
    const unsigned blocking_threads = std::max(options.blocking_threads, 1u);
    const unsigned contexts = std::min(options.connection_contexts, 4u);

    rt->tasks_ = std::make_unique<asio::io_context>(static_cast<int>(task_threads));
    rt->blocking_ = std::make_unique<asio::thread_pool>(blocking_threads);
    rt->keychain_ =
        std::make_unique<asio::thread_pool>(std::max(options.keychain_threads, 1u));

    // A guard keeps its context's run() from returning while idle; release_work_ collects one
    // reset per guard for stop to call.
    auto keep_running = [rt = rt.get()](asio::io_context& ctx) {
        auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
            ctx.get_executor());
        rt->release_work_.push_back([guard] { guard->reset(); });
    };
    keep_running(*rt->tasks_);
    for (unsigned i = 0; i < task_threads; ++i)
        rt->threads_.emplace_back([ctx = rt->tasks_.get()] { ctx->run(); });
    for (unsigned i = 0; i < contexts; ++i) {
        auto ctx = std::make_unique<asio::io_context>(1);
        keep_running(*ctx);
        rt->threads_.emplace_back([c = ctx.get()] { c->run(); });
        rt->forwarder_executors_.connections.push_back(ctx->get_executor());
        rt->connection_contexts_.push_back(std::move(ctx));
    }
    rt->forwarder_executors_.io = rt->tasks_->get_executor();
    rt->forwarder_executors_.blocking = rt->blocking_->get_executor();
    return rt;
}

Runtime::~Runtime() {
    // Checked before stop, because stop empties threads_ and would hide the current thread.
    const bool on_own_thread =
        std::ranges::any_of(
            threads_,
            [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); }) ||
        (blocking_ && blocking_->get_executor().running_in_this_thread()) ||
        (keychain_ && keychain_->get_executor().running_in_this_thread());
    stop();
    if (on_own_thread) {
        // This thread is still inside one of the contexts: they must outlive it, so they are
        // left to the end of the process.
        (void)tasks_.release();
        (void)blocking_.release();
        (void)keychain_.release();
        for (auto& ctx : connection_contexts_)
            (void)ctx.release();
    }
}

asio::any_io_executor Runtime::executor() {
    return tasks_->get_executor();
}

asio::any_io_executor Runtime::blocking_executor() {
    return blocking_->get_executor();
}

asio::any_io_executor Runtime::keychain_executor() {
    return keychain_->get_executor();
}

void Runtime::stop() {
    // An empty thread list means stop already ran, so the destructor's call after an explicit stop
    // does nothing.
    if (threads_.empty()) return;
    for (auto& release : release_work_)
        release();
    release_work_.clear();
    // Stopping ends run() even with handlers still queued; releasing the guards alone would only
    // let an idle context return.
    tasks_->stop();
    for (auto& ctx : connection_contexts_)
        ctx->stop();
    blocking_->stop();
    keychain_->stop();
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        // The last owner may let go from one of our own threads: that one cannot wait for itself.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    threads_.clear();
    // Joining a pool from one of its own threads would wait on itself, so that join is skipped.
    if (!blocking_->get_executor().running_in_this_thread()) blocking_->join();
    if (!keychain_->get_executor().running_in_this_thread()) keychain_->join();
}

} // namespace qm
