#include "forwarder/relay.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qm {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// A small free list of copy buffers shared by every relay: busy tunnels reuse warm buffers,
// idle ones hold nothing.
class BufferPool {
public:
    struct Release {
        void operator()(char* buffer) const { BufferPool::instance().give_back(buffer); }
    };
    using Buffer = std::unique_ptr<char, Release>;

    static BufferPool& instance() {
        static BufferPool pool;
        return pool;
    }

    Buffer take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                char* buffer = free_.back();
                free_.pop_back();
                return Buffer(buffer);
            }
        }
        return Buffer(new char[kRelayBufferBytes]);
    }

private:
    static constexpr std::size_t kKeepAtMost = 64;

    void give_back(char* buffer) {
        {
            std::lock_guard lock(mutex_);
            if (free_.size() < kKeepAtMost) {
                free_.push_back(buffer);
                return;
            }
        }
        delete[] buffer;
    }

    std::mutex mutex_;
    std::vector<char*> free_;
};

// One direction. Waits for readability first and only then takes a buffer; drains what the
// kernel holds with non-blocking reads, writing each piece in full before reading the next.
// End of stream half-closes the destination; an error ends both directions at once.
asio::awaitable<void> copy_one_way(tcp::socket& from, tcp::socket& to, bool& failed) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        auto [wait_error] =
            co_await from.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wait_error || failed) break;
        auto buffer = BufferPool::instance().take();
        for (;;) {
            boost::system::error_code read_error;
            std::size_t n =
                from.read_some(asio::buffer(buffer.get(), kRelayBufferBytes), read_error);
            if (read_error == asio::error::would_block || read_error == asio::error::try_again)
                break;
            if (read_error == asio::error::eof) {
                boost::system::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            if (read_error) goto fail;
            auto [write_error, written] = co_await asio::async_write(
                to, asio::buffer(buffer.get(), n), asio::as_tuple(asio::use_awaitable));
            (void)written;
            if (write_error) goto fail;
            // A short read means the kernel's queue is empty: wait again rather than read EAGAIN.
            if (n < kRelayBufferBytes) break;
        }
    }
fail:
    if (!failed) {
        failed = true;
        boost::system::error_code ignored;
        from.cancel(ignored);
        to.cancel(ignored);
    }
}

asio::awaitable<void> copy_both_ways(tcp::socket& client, tcp::socket& target) {
    bool failed = false;
    co_await (copy_one_way(client, target, failed) && copy_one_way(target, client, failed));
}

} // namespace

asio::awaitable<void> relay(tcp::socket& client, tcp::socket& target, ForwarderShared& shared,
                            std::optional<std::uint64_t> subscription) {
    boost::system::error_code ignored;
    client.non_blocking(true, ignored);
    target.non_blocking(true, ignored);
    if (subscription) {
        co_await (copy_both_ways(client, target) || shared.stop.wait_changed(0) ||
                  shared.upstream_changed.wait_changed(*subscription));
    } else {
        co_await (copy_both_ways(client, target) || shared.stop.wait_changed(0));
    }
    client.shutdown(tcp::socket::shutdown_send, ignored);
    target.shutdown(tcp::socket::shutdown_send, ignored);
    client.close(ignored);
    target.close(ignored);
}

} // namespace qm
