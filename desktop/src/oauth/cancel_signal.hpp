#pragma once
// A one-shot cancel signal between threads: the waiting side completes when the sending side
// sends, or when every copy of the sending side is gone. The waiting side may also close the
// time in which a cancel counts: from then on, sending does nothing.
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qm::oauth {

class CancelSender;
class CancelReceiver;
struct CancelState;

// Both sides of a new signal. The receiver must be awaited on `executor` (or a strand of it).
std::pair<CancelSender, CancelReceiver> make_cancel_signal(boost::asio::any_io_executor executor);

class CancelSender {
public:
    // Any thread; later calls do nothing.
    void send() const;

private:
    friend std::pair<CancelSender, CancelReceiver> make_cancel_signal(boost::asio::any_io_executor);
    struct Closer;
    std::shared_ptr<Closer> closer_;
};

class CancelReceiver {
public:
    // Completes once the signal is sent or its sender gone; also when the wait is cancelled.
    boost::asio::awaitable<void> wait();

    // Any thread. True when no cancel came so far: none counts from now on (a later send does
    // nothing, and a wait begun afterwards completes only when the sender is gone). False when
    // one came first.
    bool settle();

private:
    friend std::pair<CancelSender, CancelReceiver> make_cancel_signal(boost::asio::any_io_executor);
    std::shared_ptr<CancelState> state_;
};

} // namespace qm::oauth
