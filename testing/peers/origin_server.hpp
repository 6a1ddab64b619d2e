#pragma once
// A small HTTP/1.1 origin server on a loopback address (127.0.0.2 by default, so that traffic
// routed through a proxy never leaves loopback and never hits the proxy's own address).
// One thread accepts; each connection gets a thread; every answer closes the connection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

struct OriginRequest {
    std::string method, target;
    std::string head; // request line and headers, raw
    std::string body;
    std::string peer_ip;
};

struct OriginResponse {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::map<std::string, std::string> headers;
};

class OriginServer {
public:
    using Handler = std::function<OriginResponse(const OriginRequest&)>;

    // The default handler answers "hello from origin" to everything and, for "/ip", the
    // caller's address (what a public-IP echo service answers).
    explicit OriginServer(std::string address = "127.0.0.2", Handler handler = {});
    ~OriginServer();
    OriginServer(const OriginServer&) = delete;
    OriginServer& operator=(const OriginServer&) = delete;

    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    std::vector<OriginRequest> requests() const;

private:
    void accept_loop();
    void serve(int fd, std::string peer_ip);

    std::string address_;
    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<OriginRequest> requests_;
};

} // namespace qm::testing
