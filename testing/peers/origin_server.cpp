/*
 * Runs the loopback HTTP server. The constructor binds a kernel-chosen port and starts an accept
 * thread, which gives each connection its own worker thread running serve. serve reads the head up
 * to the blank line, then the body as far as Content-Length says, calls the handler, records the
 * request and writes one response that closes the connection. The stopping_ flag, which workers
 * check at least every 200 ms while reading, lets the destructor end all threads. mutex_ guards
 * both the worker list and the recorded requests.
 */
#include "peers/origin_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::testing {

namespace {

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// The declared body length; 0 when there is none or it is not a number (a test may well send
// a malformed head, and the server must answer it rather than end the test binary).
std::size_t content_length(const std::string& head) {
    std::size_t pos = 0;
    // Only a line that follows a CRLF is checked, so the request line is never taken for a header,
    // and the first Content-Length line wins. For example, "Content-Length:  12" yields 12 and
    // "Content-Length: abc" yields 0.
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (head.size() - pos >= 15 &&
            ::strncasecmp(head.c_str() + pos, "content-length:", 15) == 0) {
            std::size_t i = head.find_first_not_of(" \t", pos + 15);
            std::size_t value = 0;
            for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
                // A value that grows past 2^40 gives 0 rather than overflowing.
                if (value > (std::size_t{1} << 40)) return 0;
                value = value * 10 + static_cast<std::size_t>(head[i] - '0');
            }
            return value;
        }
    }
    return 0;
}

// The path of an origin-form or absolute-form request target.
std::string path_of(const std::string& target) {
    const auto scheme = target.find("://");
    if (scheme == std::string::npos) return target;
    const auto slash = target.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : target.substr(slash);
}

void send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE. On an error or a
        // zero return, the rest of the data is dropped silently.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

OriginServer::OriginServer(std::string address, Handler handler)
    : address_(std::move(address)), handler_(std::move(handler)) {
    if (!handler_) {
        handler_ = [](const OriginRequest& r) {
            if (path_of(r.target) == "/ip") return OriginResponse{.body = r.peer_ip};
            return OriginResponse{.body = "hello from origin"};
        };
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 512) != 0)
        throw std::runtime_error("origin server cannot listen on " + address_);
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, after port_ is set, because the thread uses the members.
    acceptor_ = std::thread([this] { accept_loop(); });
}

OriginServer::~OriginServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // No new workers can appear once the acceptor is joined. The workers are joined outside
        // the lock because each one takes mutex_ to record its request.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

std::string OriginServer::url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<OriginRequest> OriginServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void OriginServer::accept_loop() {
    while (!stopping_) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            // A failed accept while the server is running is simply retried.
            continue;
        }
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd, peer_ip = std::string(ip)] { serve(fd, peer_ip); });
    }
}

void OriginServer::serve(int fd, std::string peer_ip) {
    std::string data;
    char buf[8192];
    std::size_t head_end = std::string::npos;
    // A client that never finishes its request must not keep the server from stopping.
    while (head_end == std::string::npos && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        // Waiting at most 200 ms per round lets the loop notice stopping_ even when the client
        // sends nothing.
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        data.append(buf, static_cast<std::size_t>(n));
        head_end = data.find("\r\n\r\n");
    }
    if (head_end == std::string::npos) {
        ::close(fd);
        return;
    }
    OriginRequest req;
    // head keeps the last header's CRLF but not the blank line. Any bytes already read past the
    // blank line are the start of the body.
    req.head = data.substr(0, head_end + 2);
    req.peer_ip = std::move(peer_ip);
    const auto sp1 = req.head.find(' ');
    const auto sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    req.body = data.substr(head_end + 4);
    const std::size_t want = content_length(req.head);
    // Polled like the head: a client that stops sending mid-body must not block the stop.
    while (req.body.size() < want && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    // The request is recorded only after the handler returns, so requests() never lists one that
    // is still being answered.
    const OriginResponse res = handler_(req);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) +
                      "\r\nContent-Type: " + res.content_type +
                      "\r\nContent-Length: " + std::to_string(res.body.size()) +
                      "\r\nConnection: close\r\n";
    // Extra headers are sent after the fixed ones, in the map's key order.
    for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + res.body;
    send_all(fd, out);
    ::shutdown(fd, SHUT_WR);
    // Drain until the client closes so it reads the whole answer before the reset.
    pollfd p{fd, POLLIN, 0};
    // Closing with unread input could send a reset that makes the client discard the response. The
    // loop ends when the client closes or stays silent for a second.
    while (::poll(&p, 1, 1000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
}

} // namespace qm::testing
