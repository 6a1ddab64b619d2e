#pragma once
// What the forwarder tests share: a runtime like the application's (an io_context on a few
// threads plus a blocking pool), blocking raw sockets for byte-exact checks, and a listener that
// stands for a target server the test drives by hand.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "forwarder/forwarder.hpp"

namespace qm::test {

// Keeps a context's one thread busy from construction until release(), as a long turn of some
// other work would: what is handed to the context meanwhile waits.
class ContextHold {
public:
    explicit ContextHold(boost::asio::io_context& context);
    ~ContextHold() { release(); }
    ContextHold(const ContextHold&) = delete;
    ContextHold& operator=(const ContextHold&) = delete;
    void release();

private:
    std::promise<void> released_;
    bool done_ = false;
};

class Runtime {
public:
    // `threads` run the shared context; each of `connection_contexts` more contexts has a thread of
    // its own and takes connections in turn.
    explicit Runtime(int threads = 2, int connection_contexts = 0);
    ~Runtime();
    ForwarderExecutors executors();
    ForwarderHandle start(); // a forwarder on a port the system picks
    std::unique_ptr<ContextHold> hold(std::size_t connection_context) {
        return std::make_unique<ContextHold>(*connection_contexts_.at(connection_context));
    }

private:
    boost::asio::io_context io_;
    boost::asio::thread_pool blocking_{2};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::unique_ptr<boost::asio::io_context>> connection_contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        connection_guards_;
    std::vector<std::thread> threads_;
};

// A blocking TCP client with a 10 s receive limit, so that a fault fails a test instead of hanging
// it.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, const std::string& address = "127.0.0.1",
                       const std::string& from = "");
    explicit RawClient(int connected_fd);
    ~RawClient();
    RawClient(RawClient&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(std::string_view bytes);
    void shutdown_write();
    // Exactly n bytes, or fewer when the peer closed first.
    std::string read_exactly(std::size_t n);
    // Everything until the peer closes (or the limit passes).
    std::string read_to_end();
    // True when the peer has closed: the next read gives end of stream or a reset.
    bool sees_close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.2 standing for a target server.
class TargetListener {
public:
    explicit TargetListener(const std::string& address = "127.0.0.2");
    ~TargetListener();
    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    std::string authority() const { return address_ + ":" + std::to_string(port_); }
    // The next accepted connection, waiting at most 10 s.
    std::optional<RawClient> accept();

private:
    std::string address_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Polls `condition` for up to 10 s.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

} // namespace qm::test
