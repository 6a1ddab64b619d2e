#include "forwarder/relay.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm {

namespace asio = boost::asio;
using asio::ip::tcp;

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
    static constexpr std::size_t kKeepAtMost = 16;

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

std::atomic<bool> g_splice{true};

// What the two directions and the two watches of one relay share. Everything here runs on the
// connection's strand.
struct RelayState {
    RelayState(asio::any_io_executor executor, tcp::socket& c, tcp::socket& t)
        : client(c)
        , target(t)
        , join(std::move(executor)) {}

    // A failure in either direction, the stop signal or an upstream change ends both directions.
    void end_all() {
        if (!active || ended) return;
        ended = true;
        boost::system::error_code ignored;
        client.cancel(ignored);
        target.cancel(ignored);
    }

    void direction_done() {
        if (--running == 0) join.cancel();
    }

    // Where each direction's wait for the next bytes reads into (0: from the client, 1: from the
    // target). Small, since every idle tunnel holds them.
    static constexpr std::size_t kFirstReadBytes = 1024;
    char first_read[2][kFirstReadBytes];

    tcp::socket& client;
    tcp::socket& target;
    asio::steady_timer join; // the first direction to finish waits here for the other
    int running = 2;
    bool client_shut = false, target_shut = false; // our end of stream already sent
    bool ended = false;
    bool active = true; // false once the relay has returned; late callbacks then do nothing
};

// Writes all of `data` with plain non-blocking sends, and waits for writability only when the
// destination's send buffer is full: no trip through the scheduler while the kernel keeps up.
asio::awaitable<bool> write_all(tcp::socket& to, const char* data, std::size_t size,
                                const RelayState& state) {
    while (size > 0) {
        boost::system::error_code ec;
        std::size_t written = to.write_some(asio::buffer(data, size), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wait_error] = co_await to.async_wait(tcp::socket::wait_write,
                                                       asio::as_tuple(asio::use_awaitable));
            // A wait that completed just before end_all was not cancelled: without this test
            // the next wait would outlive the relay's end while the peer does not read.
            if (wait_error || state.ended) co_return false;
            continue;
        }
        if (ec) co_return false;
        data += written;
        size -= written;
    }
    co_return true;
}

// More: the source still had bytes when the direction gave its thread back (after a turn's
// worth, or after a full scratch read).
enum class Step { Again, More, Done, Failed };

// How much one direction moves before it lets the other connections on its thread run: a
// source that keeps the queue full would otherwise hold the thread for as long as it sends.
// One full pipe move (a fraction of a millisecond): a new connection's set-up waits a turn at
// each of its steps, while giving the thread back costs little beside the bytes moved.
inline constexpr std::size_t kTurnBytes = 256 * 1024;

// Reads once into a per-thread scratch buffer and writes it on at once; what the destination
// does not take at once goes through a pooled buffer. Again: the read was short, the source is
// drained. More: the scratch buffer was filled, so more is probably waiting.
asio::awaitable<Step> move_small(tcp::socket& from, tcp::socket& to, RelayState& state) {
    constexpr std::size_t kScratchBytes = 16 * 1024;
    thread_local char scratch[kScratchBytes];
    boost::system::error_code read_error;
    // The scratch buffer belongs to this thread, so it is used only until the next suspension.
    std::size_t n = from.read_some(asio::buffer(scratch, kScratchBytes), read_error);
    if (read_error == asio::error::would_block || read_error == asio::error::try_again)
        co_return Step::Again;
    if (read_error == asio::error::eof) co_return Step::Done;
    if (read_error) co_return Step::Failed;
    boost::system::error_code write_error;
    std::size_t written = to.write_some(asio::buffer(scratch, n), write_error);
    if (write_error == asio::error::would_block || write_error == asio::error::try_again) {
        written = 0;
    } else if (write_error) {
        co_return Step::Failed;
    }
    if (written < n) {
        auto rest = BufferPool::instance().take();
        std::memcpy(rest.get(), scratch + written, n - written);
        if (!co_await write_all(to, rest.get(), n - written, state)) co_return Step::Failed;
    }
    co_return n < kScratchBytes ? Step::Again : Step::More;
}

// Pipes for splice(2), shared like the buffers: taken only while bytes move, given back empty.
class PipePool {
public:
    struct Pipe {
        int read_end = -1, write_end = -1;
    };

    static PipePool& instance() {
        static PipePool pool;
        return pool;
    }

    std::optional<Pipe> take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                auto pipe = free_.back();
                free_.pop_back();
                return pipe;
            }
        }
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
        return Pipe{fds[0], fds[1]};
    }

    // A pipe that may still hold bytes is closed rather than kept.
    void give_back(Pipe pipe, bool empty) {
        if (empty) {
            std::lock_guard lock(mutex_);
            if (free_.size() < kKeepAtMost) {
                free_.push_back(pipe);
                return;
            }
        }
        ::close(pipe.read_end);
        ::close(pipe.write_end);
    }

    static constexpr std::size_t kSpliceChunk = 256 * 1024;

private:
    static constexpr std::size_t kKeepAtMost = 4;
    std::mutex mutex_;
    std::vector<Pipe> free_;
};

// splice(2) into a socket sends without MSG_NOSIGNAL: a write after the peer's reset raises
// SIGPIPE, which would end the whole process. The signal is blocked for the call, and one that
// the call raised is taken back before the mask is restored. A move that reaches the reset
// after some pages raises it too, yet reports the bytes it moved: any short move is checked.
ssize_t splice_to_socket(int pipe_read_end, int socket, std::size_t size) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const auto n =
        ::splice(pipe_read_end, nullptr, socket, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    const int error = errno;
    const bool short_move = n < 0 ? error == EPIPE : static_cast<std::size_t>(n) < size;
    sigset_t pending;
    if (short_move && !sigismember(&before, SIGPIPE) && ::sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE)) {
        const timespec no_wait{0, 0};
        ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return n;
}

// Moves what `from` holds now into `to` through a pipe, without copying through user space.
// Again: `from` has nothing more for now (its end of stream is left to the next read). More: a
// turn's worth moved and the pipe is empty again.
asio::awaitable<Step> splice_available(tcp::socket& from, tcp::socket& to, PipePool::Pipe pipe,
                                       RelayState& state) {
    constexpr auto kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (std::size_t moved = 0; moved < kTurnBytes; moved += PipePool::kSpliceChunk) {
        auto n = ::splice(from.native_handle(), nullptr, pipe.write_end, nullptr,
                          PipePool::kSpliceChunk, kFlags);
        // Nothing moved is not always the end of the stream: an urgent byte at the head of the
        // queue stops a pipe move too, also once the peer has finished. The next read says which
        // it is (and steps over such a byte).
        if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) co_return Step::Again;
        if (n < 0) co_return Step::Failed;
        auto pending = static_cast<std::size_t>(n);
        while (pending > 0) {
            auto w = splice_to_socket(pipe.read_end, to.native_handle(), pending);
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
                auto [wait_error] = co_await to.async_wait(tcp::socket::wait_write,
                                                           asio::as_tuple(asio::use_awaitable));
                if (wait_error || state.ended) co_return Step::Failed;
                continue;
            }
            if (w <= 0) co_return Step::Failed;
            pending -= static_cast<std::size_t>(w);
        }
        // A short move means the kernel's queue is empty: wait again rather than ask for EAGAIN.
        if (static_cast<std::size_t>(n) < PipePool::kSpliceChunk) co_return Step::Again;
    }
    co_return Step::More;
}

// The same with a copy buffer, where no pipe can be had.
asio::awaitable<Step> copy_available(tcp::socket& from, tcp::socket& to, RelayState& state) {
    auto buffer = BufferPool::instance().take();
    for (std::size_t moved = 0; moved < kTurnBytes; moved += kRelayBufferBytes) {
        boost::system::error_code read_error;
        std::size_t n = from.read_some(asio::buffer(buffer.get(), kRelayBufferBytes), read_error);
        if (read_error == asio::error::would_block || read_error == asio::error::try_again)
            co_return Step::Again;
        if (read_error == asio::error::eof) co_return Step::Done;
        if (read_error || !co_await write_all(to, buffer.get(), n, state)) co_return Step::Failed;
        if (n < kRelayBufferBytes) co_return Step::Again;
    }
    co_return Step::More;
}

// One direction. Waits by reading into the direction's small first-read buffer, and only when
// that fills takes a pipe (or a buffer), so an idle tunnel holds neither. Waiting with a read
// rather than a bare readiness wait saves system calls on every message: the read itself, and
// the re-arming of the descriptor that the reactor does for each bare wait. Bytes keep their
// order; end of stream half-closes the destination; an error ends both directions at once.
asio::awaitable<void> copy_one_way(tcp::socket& from, tcp::socket& to, RelayState& state,
                                   char* first_read) {
    co_await asio::this_coro::throw_if_cancelled(false);
    constexpr std::size_t kFirstReadBytes = RelayState::kFirstReadBytes;
    // `ended` is tested before every wait: end_all can only cancel a wait that has begun.
    while (!state.ended) {
        auto [read_error, got] = co_await from.async_receive(
            asio::buffer(first_read, kFirstReadBytes), asio::as_tuple(asio::use_awaitable));
        if (state.ended) break;
        Step step = Step::Again;
        if (read_error == asio::error::eof) {
            step = Step::Done;
        } else if (read_error) {
            // After a read error the socket reads as end of stream, so a failure must not fall
            // through to another read: it would be taken for a half-close.
            break;
        } else {
            if (!co_await write_all(to, first_read, got, state)) break;
            if (got < kFirstReadBytes) continue;
            // Small messages (the usual request and answer) are cheapest as one read and one
            // write through a scratch buffer; only a burst that fills it moves on to the pipe.
            step = co_await move_small(from, to, state);
            if (step == Step::Again) continue;
        }
        if (step == Step::More) {
            std::optional<PipePool::Pipe> pipe;
            if (g_splice.load(std::memory_order_relaxed)) pipe = PipePool::instance().take();
            // A turn at a time, giving the thread to the other connections in between. The pipe
            // is empty after every turn that ends with More.
            bool pipe_empty = true;
            while (step == Step::More) {
                step = pipe ? co_await splice_available(from, to, *pipe, state)
                            : co_await copy_available(from, to, state);
                if (step != Step::More) {
                    pipe_empty = step != Step::Failed;
                    break;
                }
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                if (state.ended) step = Step::Failed;
            }
            if (pipe) PipePool::instance().give_back(*pipe, pipe_empty);
        }
        if (step == Step::Done) {
            boost::system::error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            (&to == &state.client ? state.client_shut : state.target_shut) = true;
            co_return;
        }
        if (step == Step::Failed) break;
    }
    state.end_all();
}

} // namespace

void set_relay_splice(bool enabled) {
    g_splice.store(enabled, std::memory_order_relaxed);
}

asio::awaitable<void> relay(tcp::socket& client, tcp::socket& target, ForwarderShared& shared,
                            std::optional<std::uint64_t> subscription) {
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ignored;
    // Usually set already by the front end; each change is a system call.
    if (!client.non_blocking()) client.non_blocking(true, ignored);
    if (!target.non_blocking()) target.non_blocking(true, ignored);

    auto state = std::make_shared<RelayState>(executor, client, target);
    {
        auto stop = shared.stop.on_change(0, executor, [state] { state->end_all(); });
        std::optional<forwarder_detail::Watch::Subscription> upstream;
        if (subscription) {
            upstream.emplace(shared.upstream_changed.on_change(*subscription, executor,
                                                               [state] { state->end_all(); }));
        }
        asio::co_spawn(executor, copy_one_way(target, client, *state, state->first_read[1]),
                       asio::bind_executor(
                           executor, [state](std::exception_ptr) { state->direction_done(); }));
        co_await copy_one_way(client, target, *state, state->first_read[0]);
        if (--state->running > 0) {
            state->join.expires_at(asio::steady_timer::time_point::max());
            co_await state->join.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        state->active = false;
    }
    if (!state->client_shut) client.shutdown(tcp::socket::shutdown_send, ignored);
    if (!state->target_shut) target.shutdown(tcp::socket::shutdown_send, ignored);
    client.close(ignored);
    target.close(ignored);
}

} // namespace qm
