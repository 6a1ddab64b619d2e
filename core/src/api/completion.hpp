#pragma once
// Internal helper: wraps an Asio completion handler so that it can be called from any thread
// and still resumes its coroutine on that coroutine's own executor.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <functional>

namespace qm::detail {

template <class... Args, class Handler>
std::move_only_function<void(Args...)> posting_completion(Handler handler) {
    namespace asio = boost::asio;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    return [handler = std::move(handler), work, slot](Args... args) mutable {
        // The work travels with the queued completion: once queued, the context may be stopped
        // and destroyed by its owner, so the calling thread must not let go of work on it later.
        auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
        asio::post(target, [handler = std::move(handler), work = std::move(work), slot,
                            ... args = std::move(args)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(args)...);
        });
    };
}

} // namespace qm::detail
