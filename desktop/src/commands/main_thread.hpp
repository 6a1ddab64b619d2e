#pragma once
// Runs a function on the main thread (where the window, the dialogs and the desktop's plugins
// live) and resumes the awaiting task with its result.
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/shell.hpp"

namespace qm::commands {

// None when the main thread dropped the work unrun (the shell is gone).
template <class T>
boost::asio::awaitable<std::optional<T>> on_main_thread(shell::Shell& shell,
                                                        std::function<T()> fn) {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Answer {
        explicit Answer(boost::asio::any_io_executor executor)
            : done(std::move(executor), 1) {}
        std::optional<T> value;
        Channel done;
    };
    // Closes the channel however the posted work ends: run, or dropped by the shell.
    struct Closer {
        std::shared_ptr<Answer> answer;
        ~Closer() {
            if (answer) answer->done.close();
        }
    };
    auto answer = std::make_shared<Answer>(co_await boost::asio::this_coro::executor);
    auto closer = std::make_shared<Closer>();
    closer->answer = answer;
    shell.dispatch([closer = std::move(closer), fn = std::move(fn)] {
        closer->answer->value = fn();
        closer->answer->done.try_send(boost::system::error_code());
    });
    (void)co_await answer->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::move(answer->value);
}

} // namespace qm::commands
