#include "fake_update_host.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "peers/temp_dir.hpp"
#include "test_certificates.hpp"

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Lower-cases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
// 127. Recorded header names pass through here so HostRequest::header can match them by their
// lower-case name.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Reason phrase for the status line; any status not listed still gets a well-formed line, with the
// word "Status".
std::string reason(unsigned status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    }
    return "Status";
}

// Chunk sizes in lower-case hex, as chunked encoding writes them; the do-while makes 0 give "0".
// Example: 300 gives 'c' (300 & 15 = 12), then '2' (18 & 15), then '1', so "12c".
std::string hex(std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kHex[n & 15]);
        n >>= 4;
    } while (n);
    return out;
}

} // namespace

HostReply HostReply::json(const Json& body) {
    HostReply r;
    r.content_type = "application/json";
    r.body = body.dump();
    return r;
}

// Keeps the default status 200 and the octet-stream content type.
HostReply HostReply::file(std::string bytes) {
    HostReply r;
    r.body = std::move(bytes);
    return r;
}

// Clearing the content type means no Content-Type header is written; the body stays empty, so
// Content-Length: 0 goes out.
HostReply HostReply::redirect(std::string location, unsigned status) {
    HostReply r;
    r.status = status;
    r.content_type.clear();
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// Linear scan where the first match wins; the name must already be lower-case, since recorded
// names are. Returns nullopt when the header is absent.
std::optional<std::string> HostRequest::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

class FakeUpdateHost::Impl {
public:
    // Order matters: the CA file is written and the TLS key loaded before any connection can
    // arrive, and port 0 lets the system pick a free port, which is read back before the accept
    // loop is spawned and the thread starts.
    Impl()
        : tls_(ssl::context::tls_server)
        , acceptor_(io_) {
        const auto certs = TestCertificates::make();
        ca_file_ = folder_.path() / "ca.pem";
        // Only the authority goes to disk, so a client can be pointed at ca_file(); the server's
        // certificate and key stay in memory.
        std::ofstream(ca_file_) << certs.ca_pem;
        tls_.use_certificate_chain(asio::buffer(certs.server_cert_pem));
        tls_.use_private_key(asio::buffer(certs.server_key_pem), ssl::context::pem);
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        // Every connection is handled on this single thread; serve, clear and requests come from
        // other threads, hence mutex_.
        thread_ = std::thread([this] { io_.run(); });
    }

    // stop() makes run() return and leaves pending coroutines unfinished; the join is needed
    // because destroying a joinable std::thread calls std::terminate, and the thread still uses
    // the members.
    ~Impl() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& ca_file() const { return ca_file_; }

    void serve(std::string path, HostReply reply, int times) {
        std::lock_guard lk(mutex_);
        scripts_[std::move(path)].push_back({std::move(reply), times});
    }

    // Drops the scripts but keeps the recorded requests, so count still sees requests made
    // earlier.
    void clear() {
        std::lock_guard lk(mutex_);
        scripts_.clear();
    }

    // Returns a copy taken under the lock, so the caller can read it while the server thread keeps
    // appending.
    std::vector<HostRequest> requests() const {
        std::lock_guard lk(mutex_);
        return requests_;
    }

private:
    struct Script {
        HostReply reply;
        // Counts down in answer, and the entry is erased on reaching zero.
        int remaining; // < 0: for good
    };

    // A detached coroutine per socket keeps a delayed or slow reply from holding up other
    // connections. An accept error ends the loop for good, and no new connection is taken after
    // it.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, serve_connection(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve_connection(tcp::socket socket) {
        ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        auto [hec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                     asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        beast::flat_buffer buffer;
        // With an empty body, a request that carries a body makes the read fail, and that request
        // is dropped unrecorded, like a failed handshake.
        beast::http::request_parser<beast::http::empty_body> parser;
        auto [rec, n] = co_await beast::http::async_read(stream, buffer, parser,
                                                         asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        const auto& req = parser.get();
        HostRequest recorded;
        recorded.method = std::string(req.method_string());
        recorded.target = std::string(req.target());
        for (const auto& field : req)
            recorded.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
        // The request is recorded before any delay, so requests() already shows it while its reply
        // is held back.
        const HostReply reply = answer(recorded);

        // One timer serves the initial delay, every pause between pieces and the silence before a
        // cut.
        asio::steady_timer timer(stream.get_executor());
        if (reply.delay.count() > 0) {
            timer.expires_after(reply.delay);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // Every answer closes the connection, so each request is a connection of its own.
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           reason(reply.status) + "\r\nConnection: close\r\n";
        if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        // announced_length lets the header disagree with the bytes sent: a 10-byte body announced
        // as 20 leaves the client waiting for 10 bytes that never come.
        if (reply.content_length)
            head += "Content-Length: " +
                    std::to_string(reply.announced_length.value_or(reply.body.size())) + "\r\n";
        else
            head += "Transfer-Encoding: chunked\r\n";
        head += "\r\n";
        if (!co_await write(stream, head)) co_return;

        std::string_view body = reply.body;
        // Example: with a 100-byte body and cut_after 40, only 40 bytes go out. A cut_after at or
        // past the size keeps the whole body but still drops the connection below.
        if (reply.cut_after && *reply.cut_after < body.size()) body = body.substr(0, *reply.cut_after);
        // chunk_size 0 means the whole body in one write; the max with 1 keeps the step above
        // zero, so the loop always moves on.
        const std::size_t piece = reply.chunk_size ? reply.chunk_size : std::max<std::size_t>(body.size(), 1);
        // Example: a 10-byte body with chunk_size 4 goes as pieces of 4, 4 and 2 bytes; when
        // chunked, each is framed as "4\r\n...\r\n".
        for (std::size_t at = 0; at < body.size(); at += piece) {
            if (at > 0 && reply.chunk_delay.count() > 0) {
                timer.expires_after(reply.chunk_delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            auto part = body.substr(at, piece);
            std::string wire = reply.content_length
                                   ? std::string(part)
                                   : hex(part.size()) + "\r\n" + std::string(part) + "\r\n";
            if (!co_await write(stream, wire)) co_return;
        }
        if (reply.cut_after) {
            if (reply.silent_before_cut.count() > 0) {
                timer.expires_after(reply.silent_before_cut);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            // A drop, not an end: no TLS close and no last chunk.
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);
            co_return;
        }
        // The zero chunk ends a chunked body. The TLS shutdown error is ignored because the client
        // may already have closed.
        if (!reply.content_length && !co_await write(stream, "0\r\n\r\n")) co_return;
        auto [sec] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
        (void)sec;
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
    }

    // Takes the data by value so the buffer lives in the coroutine frame across the await; false
    // tells the caller to stop the connection.
    static asio::awaitable<bool> write(ssl::stream<tcp::socket>& stream, std::string data) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data),
                                                  asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    // Records every request, even those answered 404; the query is cut off before matching.
    // Example: serve("/a", A, 2) then serve("/a", B) gives A to the first two requests, erases A,
    // then gives B to every later one.
    HostReply answer(const HostRequest& request) {
        std::lock_guard lk(mutex_);
        requests_.push_back(request);
        const auto path = request.target.substr(0, request.target.find('?'));
        auto it = scripts_.find(path);
        if (it == scripts_.end()) return not_found();
        auto& list = it->second;
        // Counted scripts first, in the order given; then the last one for good.
        for (auto s = list.begin(); s != list.end(); ++s) {
            // Skips entries for good (negative) and any entry made with times 0, which never
            // answers and is never erased.
            if (s->remaining <= 0) continue;
            HostReply r = s->reply;
            // The erase invalidates s, which is safe only because the function returns at once.
            if (--s->remaining == 0) list.erase(s);
            return r;
        }
        // The scan runs backwards, so of several scripts for good on one path, the last added
        // wins.
        for (auto s = list.rbegin(); s != list.rend(); ++s)
            if (s->remaining < 0) return s->reply;
        return not_found();
    }

    static HostReply not_found() {
        HostReply r;
        r.status = 404;
        r.content_type = "text/plain";
        r.body = "not found";
        return r;
    }

    TempDir folder_;
    std::filesystem::path ca_file_;
    asio::io_context io_;
    ssl::context tls_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    // Keyed on the path without its query, in the same form answer looks up.
    std::map<std::string, std::deque<Script>> scripts_;
    std::vector<HostRequest> requests_;
};

FakeUpdateHost::FakeUpdateHost()
    : impl_(std::make_unique<Impl>()) {}
FakeUpdateHost::~FakeUpdateHost() = default;

std::uint16_t FakeUpdateHost::port() const {
    return impl_->port();
}

// Always the IP literal, which the test server certificate is made for.
std::string FakeUpdateHost::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

const std::filesystem::path& FakeUpdateHost::ca_file() const {
    return impl_->ca_file();
}

void FakeUpdateHost::serve(std::string path, HostReply reply, int times) {
    impl_->serve(std::move(path), std::move(reply), times);
}

void FakeUpdateHost::clear() {
    impl_->clear();
}

std::vector<HostRequest> FakeUpdateHost::requests() const {
    return impl_->requests();
}

// Cuts the query off as answer does and counts over the host's whole life, including requests made
// before a clear().
std::size_t FakeUpdateHost::count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : requests())
        if (r.target.substr(0, r.target.find('?')) == path) ++n;
    return n;
}

} // namespace qm::testing
