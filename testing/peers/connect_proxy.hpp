#pragma once
// A scriptable upstream HTTP proxy on loopback, for what tinyproxy cannot be made to do: a chosen
// answer to CONNECT (any status line, extra bytes after it, or silence), a record of every
// request head, and a fast relay for benchmarks. Runs its own Asio threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm::testing {

class ConnectProxy {
public:
    struct Options {
        std::string listen = "127.0.0.1";
        std::uint16_t port = 0; // 0: any free port
        // The answer head to CONNECT. A 2xx answer connects to the named target and relays.
        std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
        std::string after_answer; // sent right after the answer, in the same write
        bool silent = false;      // read the request, then say nothing and keep the connection
        // Bound but refusing every connection until listen(): a dead upstream that comes alive
        // on a port it held all along.
        bool refusing = false;
        int threads = 1;
        std::size_t relay_buffer = 256 * 1024;
    };

    ConnectProxy()
        : ConnectProxy(Options{}) {}
    explicit ConnectProxy(Options options);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    void listen(); // the end of `refusing`
    std::uint16_t port() const;
    std::string authority() const; // 127.0.0.1:PORT
    // Request heads received so far, raw. A request that is not CONNECT is answered
    // "HTTP/1.1 200 OK" with the body "upstream" and closed.
    std::vector<std::string> heads() const;
    std::size_t open_tunnels() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace qm::testing
