#include "util/once_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

OnceSignal::OnceSignal(asio::any_io_executor executor)
    : channel_(std::move(executor), 0) {}

void OnceSignal::set() {
    channel_.close();
}

asio::awaitable<bool> OnceSignal::wait_for(std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto which = co_await (channel_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return which.index() == 0;
}

} // namespace qm
