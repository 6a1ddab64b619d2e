#include "oauth/cancel_signal.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::oauth {

namespace asio = boost::asio;

struct CancelState {
    explicit CancelState(asio::any_io_executor executor)
        : channel(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    // Whichever comes first of a cancel and the receiver's settle decides; the other is void.
    std::mutex mutex;
    bool cancelled = false;
    bool settled = false;

    // True when the cancel counts (it came before any settle).
    bool cancel() {
        std::lock_guard lock(mutex);
        if (settled) return false;
        cancelled = true;
        return true;
    }
};

// The last copy of a sender closes the channel: a dropped sender cancels as a sent one does.
struct CancelSender::Closer {
    std::shared_ptr<CancelState> state;
    ~Closer() {
        (void)state->cancel();
        state->channel.close();
    }
};

std::pair<CancelSender, CancelReceiver> make_cancel_signal(asio::any_io_executor executor) {
    auto state = std::make_shared<CancelState>(std::move(executor));
    CancelSender sender;
    sender.closer_ = std::shared_ptr<CancelSender::Closer>(new CancelSender::Closer{state});
    CancelReceiver receiver;
    receiver.state_ = std::move(state);
    return {std::move(sender), std::move(receiver)};
}

void CancelSender::send() const {
    if (closer_ && closer_->state->cancel())
        closer_->state->channel.try_send(boost::system::error_code());
}

asio::awaitable<void> CancelReceiver::wait() {
    (void)co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

bool CancelReceiver::settle() {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return false;
    state_->settled = true;
    return true;
}

} // namespace qm::oauth
