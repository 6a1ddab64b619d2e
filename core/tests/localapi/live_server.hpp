/*
 * LiveServer starts two threads on one io_context, kept alive by a work guard, then starts the
 * server on port 0. If starting fails, port() reports 0 and every fetch gets an empty reply with
 * status 0. http_fetch writes the whole request, reads until the connection ends, and splits the
 * raw bytes at the first blank line into status, headers and body. Destruction runs in reverse:
 * stop the server and wait up to five seconds for it to end, drop the work guard, stop the
 * io_context and join both threads.
 */
#pragma once
// The real server over a FakeBackend on a loopback port, and a blocking client that sends one
// request per connection: route tests over real HTTP with a backend the test programs.
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "fake_backend.hpp"
#include "localapi/server.hpp"
#include "util/ascii.hpp"
#include "util/json.hpp"

namespace qm::localapi::test {

struct HttpReply {
    unsigned status = 0;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    // Parses without throwing, so a body that is not JSON gives a discarded value for the test to
    // compare against.
    Json json() const { return Json::parse(body, nullptr, false); }
};

// One request on a connection of its own, with the Host and the token (and a JSON Content-Type
// when there is a body).
inline HttpReply http_fetch(std::uint16_t port, std::string_view token, std::string method, std::string target,
                            std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
        using boost::asio::ip::tcp;
        boost::asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
        // A refused connection returns status 0 and no headers or body.
        if (ec) return {};
        // Connection: close makes the server end the connection after its reply, which is what
        // ends the read loop below.
        std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                                          "Connection: close\r\n",
                                          method, target, port, token);
        bool has_type = false;
        for (const auto& [name, value] : headers) {
            request += name + ": " + value + "\r\n";
            // The name is compared case-insensitively, so a caller's own Content-Type in any
            // letter case replaces the JSON default.
            has_type = has_type || equals_ignoring_ascii_case(name, "content-type");
        }
        if (!body.empty() && !has_type) request += "Content-Type: application/json\r\n";
        // Content-Length is sent even when it is 0.
        request += fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
        boost::asio::write(socket, boost::asio::buffer(request), ec);
        std::string raw;
        char buffer[8192];
        for (;;) {
            // Bytes that arrive together with the end-of-stream error are appended before leaving,
            // so the last chunk is kept.
            const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
            raw.append(buffer, n);
            if (ec) break;
        }
        HttpReply reply;
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) return reply;
        std::string_view head(raw.data(), end);
        // Takes the three digits after the protocol; for example, characters 9 to 11 of "HTTP/1.1
        // 429 Too Many Requests" give 429.
        reply.status = static_cast<unsigned>(std::atoi(std::string(head.substr(9, 3)).c_str()));
        // Skips the status line; each header line runs from just past one CRLF to the next, and
        // the last one runs to the end of the head.
        std::size_t at = head.find("\r\n");
        while (at != std::string_view::npos) {
            const std::size_t next = head.find("\r\n", at + 2);
            std::string_view line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name(line.substr(0, colon));
                for (char& c : name)
                    c = ascii_lower(c);
                // Names are lower-cased and values trimmed; a repeated name keeps its last value.
                reply.headers[name] = std::string(trim_ascii(line.substr(colon + 1)));
            }
            at = next;
        }
        // The body is everything after the blank line, not cut to Content-Length.
        reply.body = raw.substr(end + 4);
        return reply;
    }


class LiveServer {
public:
    static constexpr std::string_view kToken = "qml_live-server-token";

    LiveServer() {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
        // Port 0 lets the system choose a free port; the threads are already running, so the
        // server's first handlers can execute at once.
        auto started = start_server(io_.get_executor(), backend, cache, 0);
        if (started) handle_.emplace(std::move(*started));
    }
    ~LiveServer() {
        if (handle_) {
            handle_->stop();
            handle_->wait_ended_for(std::chrono::seconds(5));
        }
        // The guard is released only after the server has ended, so handlers still queued during
        // shutdown can run; io_.stop then ends run() on both threads before they are joined.
        work_.reset();
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }

    std::uint16_t port() const { return handle_ ? handle_->port() : 0; }

    // Sends one request with the Host and the token (and a JSON Content-Type when there is a body).
    HttpReply fetch(std::string method, std::string target, std::string body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
        HttpReply reply = http_fetch(port(), kToken, std::move(method), std::move(target), std::move(body), std::move(headers));
        // Error replies are kept too, so later scans cover every body this server sent.
        bodies.push_back(reply.body);
        return reply;
    }

    std::shared_ptr<qm::testing::FakeBackend> backend = std::make_shared<qm::testing::FakeBackend>();
    std::shared_ptr<TokenCache> cache = std::make_shared<TokenCache>(std::string(kToken));
    std::vector<std::string> bodies; // every body received, for leak checks

private:
    boost::asio::io_context io_{2};
    // Keeps run() from returning while no handler is queued, so the threads started before the
    // server do not exit early.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::optional<ServerHandle> handle_;
};

} // namespace qm::localapi::test
