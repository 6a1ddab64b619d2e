#pragma once
// A signal set once, from any thread, that any number of coroutines wait for, each with a limit
// of its own.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace qm {

class OnceSignal {
public:
    explicit OnceSignal(boost::asio::any_io_executor executor);
    OnceSignal(const OnceSignal&) = delete;
    OnceSignal& operator=(const OnceSignal&) = delete;

    // Wakes every wait, now and later. Setting it again does nothing.
    void set();
    // True when the signal was set before `limit` ran out.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);

private:
    // Nothing is ever sent: closing the channel ends every receive, the ones to come included.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

} // namespace qm
