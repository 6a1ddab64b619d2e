#include "fake_service.hpp"

#include "util/base64.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Works byte by byte through unsigned char, because tolower on a negative char is undefined. serve
// lowers header names so that RecordedRequest::header can compare them exactly.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// '+' becomes a space, and '%' followed by two hex digits becomes that byte, so "a%20b+c" gives "a
// b c". A '%' without two hex digits after it, as in "50%" or "%zz", is kept as written.
std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Any status not listed gets the phrase "Status", so scripted replies can use any code.
const char* reason(unsigned status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Each thread seeds its own generator once, so the server thread and test threads need no lock.
// rng() % 16 picks one of the sixteen digits.
std::string random_hex(std::size_t n) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(kHex[rng() % 16]);
    return out;
}

// Error and notice replies share one shape: a JSON object with a message, plus the status repeated
// as statusCode.
FakeReply message_reply(unsigned status, std::string message) {
    return FakeReply::json(status, Json{{"message", std::move(message)}, {"statusCode", status}});
}

// Converts through whole microseconds since the epoch, so any finer part of the time point is
// dropped before the RFC 3339 text is made.
std::string iso_time(std::chrono::system_clock::time_point t) {
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    return qm::UtcTime::from_micros(micros).to_rfc3339();
}

// Base64url of the SHA-256 digest of text. The Google exchange compares this value, computed from
// the verifier sent, with the challenge stored when the code was issued.
std::string s256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return qm::base64url_encode(digest);
}

// A queued reply for one method and path. remaining counts the uses left: a negative count never
// runs out, and a count of zero is skipped.
struct Script {
    FakeReply reply;
    int remaining;
};

} // namespace

// Linear search that returns the first match. serve stores names lowercased, so callers must pass
// the name in lowercase.
std::optional<std::string> RecordedRequest::header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers) {
        if (n == lower_name) return v;
    }
    return std::nullopt;
}

// Only status and body are set, so the content type and mode stay at FakeReply's defaults.
FakeReply FakeReply::json(unsigned status, const Json& body) {
    FakeReply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

FakeReply FakeReply::raw(unsigned status, std::string content_type, std::string body) {
    FakeReply r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

// serve returns before writing anything, and the socket closes when that coroutine ends, so the
// client sees the connection drop with no status line.
FakeReply FakeReply::close_without_answer() {
    FakeReply r;
    r.mode = Mode::CloseWithoutAnswer;
    return r;
}

// Fills in the keys, pricing, provinces, bank details, deposits and upstream pool. Every other
// account field keeps FakeAccount's defaults.
FakeAccount FakeAccount::seeded() {
    FakeAccount a;
    a.keys = {
        {1, "PK-NORMAL-7f3a9c21", "NORMAL", true, "2027-06-30T17:00:00.000Z", "Máy văn phòng",
         "127.0.0.1:18081", "Hà Nội", 1},
        {2, "PK-VIP-b84e0d55", "VIP", true, "2027-03-15T17:00:00.000Z", "", "127.0.0.1:18082",
         "Hồ Chí Minh", 2},
        {3, "PK-VIP1H-c19f6e03", "VIP_1H", true, "2027-01-01T10:00:00.000Z", "Thử nhanh", "", "",
         0},
    };
    // Every row at its type's rate per day (per hour for the one-hour type), as sold.
    a.pricing = Json::array({
        {{"id", 1}, {"keyType", "NORMAL"}, {"duration", 1}, {"price", 5000}},
        {{"id", 2}, {"keyType", "NORMAL"}, {"duration", 90}, {"price", "450000"}},
        {{"id", 3}, {"keyType", "NORMAL"}, {"duration", 30}, {"price", 150000}},
        {{"id", 4}, {"keyType", "VIP"}, {"duration", 1}, {"price", 10000}},
        {{"id", 5}, {"keyType", "VIP"}, {"duration", 30}, {"price", 300000}},
        {{"id", 6}, {"keyType", "VIP_1H"}, {"duration", "1"}, {"price", 5000}},
    });
    a.provinces = Json::array({{{"id", 1}, {"name", "Hà Nội"}},
                               {{"id", 2}, {"name", "Hồ Chí Minh"}},
                               {{"id", 3}, {"name", "Đà Nẵng"}},
                               {{"id", 4}, {"name", "Hải Phòng"}},
                               {{"id", 5}, {"name", "Cần Thơ"}}});
    a.bank_info = {{"bankName", "Ngân hàng TMCP Á Châu"},
                   {"bankShortName", "ACB"},
                   {"accountNumber", "20251234567"},
                   {"accountHolder", "CONG TY TNHH QUILLMARK"},
                   {"isMaintenance", false}};
    // Makes twelve deposits, pushed from id 512 down to 501 so the list runs newest first. Every
    // third amount is a numeric string and every fourth deposit has a bonus, so i = 12 gives
    // amount "600000" with bonus 60000. Only the newest deposit is PENDING, and the day of month
    // is zero-padded to two digits.
    for (int i = 12; i >= 1; --i) {
        Json d{{"id", 500 + i},
               {"amount", i % 3 == 0 ? Json(std::to_string(i * 50000)) : Json(i * 50000)},
               {"bonusAmount", i % 4 == 0 ? Json(i * 5000) : Json(nullptr)},
               {"depositType", "BANK_TRANSFER"},
               {"status", i == 12 ? "PENDING" : "SUCCESS"},
               {"description", "QM1001 nap tien"},
               {"createdAt", "2026-11-" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                                 "T08:30:00.000Z"}};
        a.deposits.push_back(std::move(d));
    }
    // The addresses that the IP-change route rotates through.
    a.upstream_pool = {"127.0.0.1:18083", "127.0.0.1:18084", "127.0.0.1:18085"};
    return a;
}

class FakeService::Impl {
public:
    // The socket is bound before the constructor returns, so port_ holds the real port even when
    // port is 0 and the system picks one. The io thread starts only after the accept loop has been
    // spawned.
    Impl(FakeAccount account, const std::string& address, std::uint16_t port)
        : account_(std::move(account))
        , acceptor_(io_) {
        tcp::endpoint ep(asio::ip::make_address(address), port);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    // Stopping io_ ends run with the coroutines still suspended, so the join returns. The members
    // are destroyed after the thread is gone.
    ~Impl() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // Each accepted socket gets its own coroutine on the same io_context. Any accept error ends
    // the loop, and from then on no new connections are served.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    // Serves one connection's requests in turn. buffer lives across them, so bytes of a pipelined
    // next request that arrive with the current one are not lost.
    asio::awaitable<void> serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        for (;;) {
            // A Beast parser takes a single message, so a fresh one is made for each request. The
            // body is capped at 1 << 20 = 1048576 bytes, and a larger body ends the connection
            // through the read error.
            beast::http::request_parser<beast::http::string_body> parser;
            parser.body_limit(1 << 20);
            auto [ec, n] = co_await beast::http::async_read(socket, buffer, parser,
                                                            asio::as_tuple(asio::use_awaitable));
            // Any read error, including the peer closing, ends this connection's coroutine.
            if (ec) co_return;
            auto& req = parser.get();
            RecordedRequest rec;
            rec.received = std::chrono::steady_clock::now();
            boost::system::error_code peer_error;
            // On error the call fills peer_error and returns a default endpoint instead of
            // throwing. peer is what /dev/check-ip reports when the account has no public_ip.
            rec.peer = socket.remote_endpoint(peer_error).address().to_string();
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            // Splits the target at the first '?', so path never holds the query.
            // "/client/deposits?page=2&limit=5" gives the path "/client/deposits" and the pairs
            // (page, 2) and (limit, 5).
            auto q = rec.target.find('?');
            rec.path = rec.target.substr(0, q);
            if (q != std::string::npos) {
                std::string_view query = std::string_view(rec.target).substr(q + 1);
                // Pairs keep their order and duplicates are kept. A pair without '=' gets an empty
                // value, and the empty pair in "a=1&&b=2" becomes an empty name with an empty
                // value.
                while (!query.empty()) {
                    auto amp = query.find('&');
                    auto pair = query.substr(0, amp);
                    auto eq = pair.find('=');
                    rec.query.emplace_back(
                        url_decode(pair.substr(0, eq)),
                        eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1)));
                    query =
                        amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
                }
            }
            for (const auto& field : req)
                rec.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
            rec.body = req.body();
            if (!rec.body.empty()) {
                // Parsing does not throw, so a body that is not JSON leaves json empty while body
                // keeps the raw text.
                Json parsed = Json::parse(rec.body, nullptr, false);
                if (!parsed.is_discarded()) rec.json = std::move(parsed);
            }
            // Taken before answer, whose reply may be held back a long time. It decides whether
            // the connection closes after the reply.
            const bool keep_alive = req.keep_alive();
            FakeReply reply = answer(rec);
            // A delayed reply is dropped when the client disconnects during the delay. Its path
            // goes into abandoned_, so tests can count how often the client gave up.
            if (reply.delay.count() > 0 && co_await client_leaves_within(socket, reply.delay)) {
                std::lock_guard lk(mutex_);
                abandoned_.push_back(rec.path);
                co_return;
            }
            // arrive is called once, then is_open is polled every 2 ms on this connection's
            // executor, and leave is called once it opens. The coroutine yields between polls, so
            // other connections keep being served meanwhile.
            if (reply.gate) {
                reply.gate->arrive();
                asio::steady_timer timer(socket.get_executor());
                while (!reply.gate->is_open()) {
                    timer.expires_after(std::chrono::milliseconds(2));
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                reply.gate->leave();
            }
            // Checked after the delay and the gate, so a dropped answer can still be held back
            // first.
            if (reply.mode == FakeReply::Mode::CloseWithoutAnswer) co_return;
            // The status line and headers are built by hand so that a reply can break HTTP on
            // purpose. Content-Length always states the full body length, even when CutBody sends
            // less.
            std::string head =
                "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
            if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
            for (const auto& [name, value] : reply.headers)
                head += name + ": " + value + "\r\n";
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            // CutBody forces Connection: close, because after a short body the connection would be
            // out of step. For a 10-byte body, 5 bytes go out under Content-Length: 10, and then
            // the socket is shut down.
            const bool close = !keep_alive || reply.mode == FakeReply::Mode::CutBody;
            if (close) head += "Connection: close\r\n";
            head += "\r\n";
            std::string wire = head;
            wire += reply.mode == FakeReply::Mode::CutBody
                        ? reply.body.substr(0, reply.body.size() / 2)
                        : reply.body;
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(wire),
                                                        asio::as_tuple(asio::use_awaitable));
            // After a write error or a closing reply, both directions are shut down. The shutdown
            // error is ignored because the coroutine ends either way.
            if (wec || close) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
        }
    }

    // Holds an answer back for `delay`; true when the client closed the connection meanwhile.
    static asio::awaitable<bool> client_leaves_within(tcp::socket& socket,
                                                      std::chrono::milliseconds delay) {
        using namespace asio::experimental::awaitable_operators;
        // One deadline serves every wait below, so time already spent waiting is not added again.
        const auto deadline = std::chrono::steady_clock::now() + delay;
        asio::steady_timer timer(socket.get_executor(), deadline);
        // The || operator waits for whichever finishes first and cancels the other. Index 0 means
        // the timer won, so the client stayed quiet for the whole delay.
        auto first = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                               socket.async_wait(tcp::socket::wait_read,
                                                 asio::as_tuple(asio::use_awaitable)));
        if (first.index() == 0) co_return false;
        char byte;
        // A peek leaves the byte in the socket for the next request read. A zero-byte result is
        // the peer's orderly close, and it counts as leaving just like an error.
        auto [ec, n] = co_await socket.async_receive(asio::buffer(&byte, 1),
                                                     tcp::socket::message_peek,
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return true;
        // More bytes from a client that stayed: the answer is still held back.
        timer.expires_at(deadline);
        // The timer is re-armed to the same deadline, since the || wait cancelled it. The rest of
        // the delay is then waited out without checking the socket again.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return false;
    }

    // Records each request, then answers in order of precedence: a handler for "METHOD /path" that
    // returns a reply, then the first live script for that key, then route. The request is
    // recorded before any handler runs, so a handler that reads the recorded requests finds its
    // own.
    FakeReply answer(const RecordedRequest& rec) {
        const auto key = rec.method + " " + rec.path;
        Handler handler;
        {
            std::lock_guard lk(mutex_);
            requests_.push_back(rec);
            if (auto it = handlers_.find(key); it != handlers_.end()) handler = it->second;
        }
        // Outside the lock: a handler may read the account or the recorded requests.
        if (handler) {
            if (auto r = handler(rec)) return std::move(*r);
        }
        std::lock_guard lk(mutex_);
        // Scripts for a key are tried in the order they were added. One with a count of 1 answers
        // once and is erased, so the next script, or route, answers the following request.
        if (auto it = scripts_.find(key); it != scripts_.end()) {
            auto& list = it->second;
            for (auto s = list.begin(); s != list.end(); ++s) {
                if (s->remaining == 0) continue;
                FakeReply r = s->reply;
                // Erasing invalidates s; the loop always returns below without advancing it.
                if (s->remaining > 0 && --s->remaining == 0) list.erase(s);
                // When the script sets acts, route still runs for its side effects, such as
                // charging for a purchase, but its reply is thrown away in favour of the scripted
                // one.
                if (r.acts) {
                    try {
                        (void)route(rec);
                    } catch (const std::exception&) {
                        // A request the route cannot read changes nothing.
                    }
                    save_state_locked();
                }
                return r;
            }
        }
        // A route that throws, such as std::stoul on a page of "x" or a JSON member of the wrong
        // type, becomes a 400 carrying the exception text.
        FakeReply reply;
        try {
            reply = route(rec);
        } catch (const std::exception& e) {
            reply = message_reply(400, std::string("Yêu cầu không hợp lệ: ") + e.what());
        }
        // Saved after every routed request, with mutex_ still held. save_state_locked itself skips
        // the write when nothing changed.
        save_state_locked();
        return reply;
    }

    // --- the state kept between runs ---

    Json state_json_locked() const {
        // Only the balance, keys, redeemed codes, both token sets, the token serial and the pool
        // position are written. Pricing, provinces, deposits and pending Google codes are not
        // written.
        Json keys = Json::array();
        for (const auto& k : account_.keys) {
            Json last = nullptr;
            // Stored as whole milliseconds since the epoch, or null for a key that has never
            // changed IP.
            if (k.last_change)
                last = std::chrono::duration_cast<std::chrono::milliseconds>(
                           k.last_change->time_since_epoch())
                           .count();
            keys.push_back({{"id", k.id},
                            {"proxyKey", k.proxy_key},
                            {"keyType", k.key_type},
                            {"isActive", k.is_active},
                            {"expiredAt", k.expired_at},
                            {"note", k.note},
                            {"currentProxy", k.current_proxy},
                            {"currentProvince", k.current_province},
                            {"provinceId", k.province_id},
                            {"lastChangeMs", last}});
        }
        return {{"balance", account_.balance},
                {"keys", std::move(keys)},
                {"redeemedCodes", redeemed_},
                {"accessTokens", access_},
                {"refreshTokens", refresh_},
                {"tokenSerial", token_serial_},
                {"poolIndex", pool_index_}};
    }

    // Throws on a value of another shape, before anything is changed.
    void restore_locked(const Json& state) {
        // Keys are built in a separate vector and moved in only after the last read. at() throws
        // for a missing member and get<> throws for a wrong type.
        std::vector<FakeKey> keys;
        for (const auto& k : state.at("keys")) {
            FakeKey key;
            key.id = k.at("id").get<std::int64_t>();
            key.proxy_key = k.at("proxyKey").get<std::string>();
            key.key_type = k.at("keyType").get<std::string>();
            key.is_active = k.at("isActive").get<bool>();
            key.expired_at = k.at("expiredAt").get<std::string>();
            key.note = k.at("note").get<std::string>();
            key.current_proxy = k.at("currentProxy").get<std::string>();
            key.current_province = k.at("currentProvince").get<std::string>();
            key.province_id = k.at("provinceId").get<std::int64_t>();
            // lastChangeMs must be present even when it is null; null leaves last_change empty.
            if (const auto& last = k.at("lastChangeMs"); !last.is_null())
                key.last_change = std::chrono::system_clock::time_point(
                    std::chrono::milliseconds(last.get<std::int64_t>()));
            keys.push_back(std::move(key));
        }
        auto balance = state.at("balance").get<double>();
        auto redeemed = state.at("redeemedCodes").get<std::set<std::string>>();
        auto access = state.at("accessTokens").get<std::set<std::string>>();
        auto refresh = state.at("refreshTokens").get<std::set<std::string>>();
        auto serial = state.at("tokenSerial").get<std::uint64_t>();
        auto pool_index = state.at("poolIndex").get<std::size_t>();
        account_.keys = std::move(keys);
        account_.balance = balance;
        redeemed_ = std::move(redeemed);
        access_ = std::move(access);
        refresh_ = std::move(refresh);
        token_serial_ = serial;
        pool_index_ = pool_index;
    }

    // Does nothing until keep_state sets a file.
    void save_state_locked() {
        if (!state_file_) return;
        std::string text = state_json_locked().dump(2) + "\n";
        // Identical text skips the write, so requests that change nothing leave the file alone.
        // saved_state_ changes only after a successful write, so a failed write is tried again on
        // the next call.
        if (text == saved_state_) return;
        if (auto written = write_file_atomic(*state_file_, text); !written) {
            std::fprintf(stderr, "fake service: %s\n", written.error().message.c_str());
            return;
        }
        saved_state_ = std::move(text);
    }

    // --- the account's own behaviour ---

    bool user_of(const RecordedRequest& rec) const {
        // A Bearer token must be one of the live access tokens. "Bearer " is 7 characters, so
        // "Bearer at-1-…" checks "at-1-…". An authorization header of another kind falls through
        // to the user-api-key check.
        if (auto auth = rec.header("authorization"); auth && auth->starts_with("Bearer "))
            return access_.contains(auth->substr(7));
        if (auto key = rec.header("user-api-key")) return *key == account_.api_key;
        return false;
    }

    // paymentCode is "QM" followed by the user id, so id 7 gives "QM7".
    Json user_json() const {
        return {{"id", account_.user_id},
                {"userName", account_.user_name},
                {"email", account_.email},
                {"showName", account_.show_name},
                {"balance", account_.balance},
                {"phoneNumber", account_.phone},
                {"avatar", nullptr},
                {"paymentCode", "QM" + std::to_string(account_.user_id)},
                {"createdAt", "2025-01-15T02:00:00.000Z"},
                {"apiKey", account_.api_key},
                {"role", "USER"}};
    }

    // Empty note, proxy and province strings go out as null, so a key with none of them set shows
    // nulls rather than "".
    Json key_json(const FakeKey& k) const {
        return {{"id", k.id},
                {"proxyKey", k.proxy_key},
                {"keyType", k.key_type},
                {"isActive", k.is_active},
                {"expiredAt", k.expired_at},
                {"createdAt", "2026-10-01T03:00:00.000Z"},
                {"note", k.note.empty() ? Json(nullptr) : Json(k.note)},
                {"currentProxy", k.current_proxy.empty() ? Json(nullptr) : Json(k.current_proxy)},
                {"currentProvince",
                 k.current_province.empty() ? Json(nullptr) : Json(k.current_province)},
                {"proxyExpiredAt", nullptr},
                {"userId", account_.user_id}};
    }

    // The serial makes every pair distinct and easy to read in tests: the third issue gives
    // "at-3-" and "rt-3-", each followed by 24 random hex digits. Both tokens join the live sets
    // that user_of and /auth/refresh check.
    std::pair<std::string, std::string> issue_tokens_locked() {
        ++token_serial_;
        std::string access = "at-" + std::to_string(token_serial_) + "-" + random_hex(24);
        std::string refresh = "rt-" + std::to_string(token_serial_) + "-" + random_hex(24);
        access_.insert(access);
        refresh_.insert(refresh);
        return {access, refresh};
    }

    // Used by every sign-in route, and it must run under mutex_, like issue_tokens_locked.
    FakeReply signed_in() {
        auto [access, refresh] = issue_tokens_locked();
        return FakeReply::json(
            200, {{"accessToken", access}, {"refreshToken", refresh}, {"user", user_json()}});
    }

    // Only a string member counts. A missing member, a number or a body that is not an object all
    // give an empty string, which the routes then treat as a wrong value.
    std::string field(const RecordedRequest& rec, const char* name) const {
        if (rec.json && rec.json->is_object()) {
            if (auto it = rec.json->find(name); it != rec.json->end() && it->is_string())
                return it->get<std::string>();
        }
        return {};
    }

    // Returns the first pair with that name.
    std::optional<std::string> query(const RecordedRequest& rec, std::string_view name) const {
        for (const auto& [n, v] : rec.query) {
            if (n == name) return v;
        }
        return std::nullopt;
    }

    // Returns a pointer into account_.keys, which stays valid only until the vector grows, as it
    // does when keys are bought.
    FakeKey* find_key(const std::string& proxy_key) {
        for (auto& k : account_.keys) {
            if (k.proxy_key == proxy_key) return &k;
        }
        return nullptr;
    }

    // What the buy screen offers: any whole number of days 1–365 (hours 1–720 for the one-hour
    // type) at the rate of the type's shortest row, rounded up to the đồng.
    std::optional<double> price_of(const std::string& type, double duration) const {
        // Durations must be whole units, up to 720 hours for VIP_1H and 365 days otherwise, so 2.5
        // or 0 gives no price.
        const double longest = type == "VIP_1H" ? 720 : 365;
        if (duration != std::floor(duration) || duration < 1 || duration > longest)
            return std::nullopt;
        // Picks the row with the smallest positive duration for the type. Durations and prices
        // given as numeric strings are read through number.
        const Json* shortest = nullptr;
        for (const auto& p : account_.pricing) {
            if (p.value("keyType", "") != type || !(number(p["duration"]) > 0)) continue;
            if (!shortest || number(p["duration"]) < number((*shortest)["duration"])) shortest = &p;
        }
        if (!shortest) return std::nullopt;
        // With the seeded rows, NORMAL's shortest row is 1 day at 5000, so 90 days costs 450000.
        // The 1e-9 keeps a product such as 150000.0000000001 from rounding up to 150001.
        const double rate = number((*shortest)["price"]) / number((*shortest)["duration"]);
        return std::ceil(rate * duration - 1e-9);
    }

    // One above the largest id, so seeded ids 1–3 give 4. Keys bought together get consecutive
    // ids, because each key is pushed before the next id is taken.
    std::int64_t next_key_id() const {
        std::int64_t id = 0;
        for (const auto& k : account_.keys)
            id = std::max(id, k.id);
        return id + 1;
    }

    // A price's duration counts hours for the one-hour key type and days for the others.
    static std::chrono::seconds key_term(const std::string& type, double duration) {
        // 30 days gives 30 × 86400 = 2592000 seconds, and 2 hours of VIP_1H gives 7200.
        const auto unit = type == "VIP_1H" ? 3600 : 86400;
        return std::chrono::seconds(static_cast<std::int64_t>(duration * unit));
    }

    // Accepts both the numeric and the string forms used in the pricing rows. A string that is not
    // a number throws from stod, and answer turns that into a 400.
    static double number(const Json& v) {
        return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
    }

    // Runs with mutex_ held. Routes that need no user come first; after them any path outside
    // /client/ gets 404. Every remaining route needs user_of, so an unknown /client/ path from a
    // signed-out client gets 401 rather than 404.
    FakeReply route(const RecordedRequest& rec) {
        const std::string& m = rec.method;
        const std::string& p = rec.path;
        const FakeReply unauthorized = message_reply(401, "Unauthorized");

        if (m == "POST" && p == "/auth/refresh") {
            std::string token = field(rec, "refreshToken");
            // Refresh rotates tokens: the old one is erased as it is checked, so each refresh
            // token works once. An empty or unknown token gets 401.
            if (!refresh_.erase(token)) return message_reply(401, "Refresh token không hợp lệ");
            auto [access, refresh] = issue_tokens_locked();
            return FakeReply::json(200, {{"accessToken", access}, {"refreshToken", refresh}});
        }
        if (m == "POST" && p == "/auth/login") {
            std::string id = field(rec, "identifier");
            // An OTP login only acknowledges the code for a known phone or email. The code itself
            // is checked by /auth/verify-otp.
            if (field(rec, "loginMethod") == "otp") {
                if (id != account_.phone && id != account_.email)
                    return message_reply(404, "Tài khoản không tồn tại");
                return FakeReply::json(200, {{"message", "Đã gửi mã OTP"}, {"otpSent", true}});
            }
            // A password login accepts the email, the user name or the phone as identifier.
            if ((id != account_.email && id != account_.user_name && id != account_.phone) ||
                field(rec, "password") != account_.password)
                return message_reply(400, "Sai tài khoản hoặc mật khẩu");
            return signed_in();
        }
        if (m == "POST" && p == "/auth/verify-otp") {
            if (field(rec, "code") != account_.otp_code)
                return message_reply(400, "Mã OTP không đúng");
            return signed_in();
        }
        // Any other email signs in as the one account this service holds.
        if (m == "POST" && p == "/auth/register") {
            if (field(rec, "email") == account_.email)
                return message_reply(400, "Email đã được sử dụng");
            return signed_in();
        }
        if (m == "POST" && (p == "/auth/forgot-password" || p == "/auth/reset-password"))
            return FakeReply::json(200, {{"message", "Thành công"}});
        // Issues a one-time code tied to the client's challenge and redirects to the desktop's
        // loopback callback. Only the first "{code}" in google_callback_query is replaced, so
        // "code={code}&state=x" becomes "code=gc-" plus 16 hex digits, followed by "&state=x". A
        // template without the placeholder is sent unchanged.
        if (m == "GET" && p == "/auth/google") {
            const std::string port = query(rec, "desktop_port").value_or("");
            const std::string challenge = query(rec, "desktop_challenge").value_or("");
            if (port.empty() || challenge.empty())
                return message_reply(400, "Thiếu tham số đăng nhập");
            std::string code = "gc-" + random_hex(16);
            google_codes_[code] = challenge;
            std::string callback = account_.google_callback_query;
            if (auto at = callback.find("{code}"); at != std::string::npos)
                callback.replace(at, 6, code);
            FakeReply reply = FakeReply::raw(302, "text/html; charset=utf-8", "");
            reply.headers.emplace_back("Location",
                                       "http://127.0.0.1:" + port + "/callback?" + callback);
            // serve's delay handling holds this redirect back by the account's google_delay, and
            // drops it if the client leaves first.
            reply.delay = account_.google_delay;
            return reply;
        }
        if (m == "POST" && p == "/auth/google/desktop-exchange") {
            // A code is good once, and only with the verifier of the challenge it was made for.
            auto known = google_codes_.find(field(rec, "code"));
            if (known == google_codes_.end() || s256(field(rec, "verifier")) != known->second)
                return message_reply(400, "Mã xác thực không hợp lệ");
            // Erased only after a match, so a wrong verifier leaves the code usable for a later
            // correct attempt.
            google_codes_.erase(known);
            return signed_in();
        }
        if (m == "POST" && (p == "/auth/activate-phone" || p == "/auth/activate-phone/verify")) {
            if (!user_of(rec)) return unauthorized;
            // Only the verify step checks the OTP; the first step just needs a signed-in user.
            if (p.ends_with("verify") && field(rec, "code") != account_.otp_code)
                return message_reply(400, "Mã OTP không đúng");
            return FakeReply::json(200, {{"message", "Thành công"}});
        }
        if (m == "GET" && p == "/dev/check-ip")
            return FakeReply::json(
                200, {{"ip", account_.public_ip.empty() ? rec.peer : account_.public_ip}});
        if (m == "GET" && p == "/client/pricing") return FakeReply::json(200, account_.pricing);
        if (m == "GET" && p == "/client/provinces") return FakeReply::json(200, account_.provinces);
        if (m == "GET" && p == "/client/bank-info") return FakeReply::json(200, account_.bank_info);
        // These proxy routes need no sign-in: the proxy_key query names the key, and an unknown or
        // missing key gets 404. /current only reports the key's state, while /available also
        // changes its IP.
        if (m == "GET" && (p == "/client/proxy/current" || p == "/client/proxy/available")) {
            FakeKey* key = find_key(query(rec, "proxy_key").value_or(""));
            if (!key) return message_reply(404, "Không tìm thấy key");
            if (p.ends_with("available")) {
                const auto now = std::chrono::system_clock::now();
                // Within change_interval of the last change, the reply is 429 with the seconds
                // left rounded up, so 12.3 s left gives retryAfter 13. A zero interval never
                // limits.
                if (key->last_change && account_.change_interval.count() > 0 &&
                    now < *key->last_change + account_.change_interval) {
                    const auto allowed = *key->last_change + account_.change_interval;
                    const auto wait =
                        std::chrono::ceil<std::chrono::seconds>(allowed - now).count();
                    Json body{{"message",
                               "Vui lòng đợi " + std::to_string(wait) + " giây trước khi đổi IP"},
                              {"retryAfter", wait},
                              {"canChangeAt", iso_time(allowed)}};
                    return FakeReply::json(429, body);
                }
                // The change time is set before the pool pick, even when the pool is empty.
                key->last_change = now;
                const auto& pool = account_.upstream_pool;
                std::size_t picked = 0;
                // Round-robin through pool_index_, skipping the key's current proxy unless it is
                // the last entry to try. With three entries, index 0 and current proxy pool[0],
                // pool[0] is skipped, pool[1] is assigned and the index ends at 2. An empty pool
                // keeps the current proxy.
                for (std::size_t tried = 0; tried < pool.size(); ++tried) {
                    picked = pool_index_++ % pool.size();
                    if (pool[picked] == key->current_proxy && tried + 1 < pool.size()) continue;
                    key->current_proxy = pool[picked];
                    break;
                }
                // A province_id that is not a number throws here, and answer turns that into a
                // 400.
                std::int64_t province = std::stoll(query(rec, "province_id").value_or("0"));
                // Any province (0): the one that goes with the upstream, as the service names
                // the province of the address it hands out.
                if (province == 0 && !pool.empty() && !account_.provinces.empty())
                    province = account_.provinces[picked % account_.provinces.size()]["id"];
                // An id that matches no province leaves the name empty, and the reply sends it as
                // null.
                key->province_id = province;
                key->current_province = "";
                for (const auto& pr : account_.provinces) {
                    if (pr["id"] == province) key->current_province = pr["name"].get<std::string>();
                }
            }
            // canChangeAt is the last change plus the interval, or now for a key that has never
            // changed. A provinceId of 0 is sent as null.
            Json info{
                {"proxy", key->current_proxy.empty() ? Json(nullptr) : Json(key->current_proxy)},
                {"vip", key->key_type != "NORMAL"},
                {"canChangeAt", iso_time(key->last_change
                                             ? *key->last_change + account_.change_interval
                                             : std::chrono::system_clock::now())},
                {"province",
                 key->current_province.empty() ? Json(nullptr) : Json(key->current_province)},
                {"provinceId", key->province_id ? Json(key->province_id) : Json(nullptr)},
                {"keyType", key->key_type}};
            if (key->current_proxy.empty()) info["message"] = "Key chưa có proxy, hãy đổi IP";
            return FakeReply::json(200, info);
        }

        if (!p.starts_with("/client/")) return message_reply(404, "Cannot " + m + " " + p);
        if (!user_of(rec)) return unauthorized;

        if (m == "GET" && p == "/client/user/current") return FakeReply::json(200, user_json());
        if (m == "GET" && p == "/client/key/list-v2") {
            Json list = Json::array();
            for (const auto& k : account_.keys)
                list.push_back(key_json(k));
            return FakeReply::json(200, list);
        }
        if (m == "GET" && p == "/client/key/pricing") return FakeReply::json(200, account_.pricing);
        // Pages count from 1, and a page or limit of 0 falls back to 1 or 10. With the 12 seeded
        // deposits, page 2 with limit 5 gives indexes 5–9 and totalPages (12 + 4) / 5 = 3. A page
        // past the end gives an empty data array.
        if (m == "GET" && p == "/client/deposits") {
            std::size_t page = std::stoul(query(rec, "page").value_or("1"));
            std::size_t limit = std::stoul(query(rec, "limit").value_or("10"));
            if (page == 0) page = 1;
            if (limit == 0) limit = 10;
            Json data = Json::array();
            for (std::size_t i = (page - 1) * limit;
                 i < account_.deposits.size() && i < page * limit; ++i)
                data.push_back(account_.deposits[i]);
            std::size_t total = account_.deposits.size();
            return FakeReply::json(200, {{"data", data},
                                         {"meta",
                                          {{"page", page},
                                           {"limit", limit},
                                           {"total", total},
                                           {"totalPages", (total + limit - 1) / limit}}}});
        }
        // One fixed code, good once. redeemed_ is part of the kept state, so with keep_state the
        // code stays used across runs.
        if (m == "POST" && p == "/client/gift-code/redeem") {
            std::string code = field(rec, "code");
            if (code != "QUA-TANG-100K" || redeemed_.contains(code))
                return message_reply(400, "Mã quà tặng không hợp lệ hoặc đã được sử dụng");
            redeemed_.insert(code);
            account_.balance += 100000;
            return FakeReply::json(200, {{"message", "Đổi mã thành công"}, {"amount", 100000}});
        }
        // A missing duration reads as 0.0 and gets no price. A quantity that is not a number
        // throws inside value, and answer turns that into a 400. Two NORMAL keys of 30 days cost 2
        // × 150000 = 300000, and the balance is checked before anything changes.
        if (m == "POST" && p == "/client/key/buy") {
            std::string type = field(rec, "keyType");
            const Json body =
                rec.json.value_or(Json::object()); // a body that is not JSON buys nothing
            int quantity = body.value("quantity", 1);
            double duration = body.value("duration", 0.0);
            const auto price = price_of(type, duration);
            if (!price || quantity < 1) return message_reply(400, "Gói không tồn tại");
            double total = *price * quantity;
            if (total > account_.balance)
                return message_reply(400, "Số dư không đủ để mua gói này");
            account_.balance -= total;
            // The reply is the list of the new keys themselves.
            Json created = Json::array();
            const auto now = std::chrono::system_clock::now();
            for (int i = 0; i < quantity; ++i) {
                FakeKey k;
                k.id = next_key_id();
                // New keys start with an empty note, proxy and province, and their expiry is the
                // term counted from now.
                k.proxy_key = "PK-" + type + "-" + random_hex(8);
                k.key_type = type;
                k.expired_at = iso_time(now + key_term(type, duration));
                account_.keys.push_back(k);
                created.push_back(key_json(k));
            }
            return FakeReply::json(200, created);
        }
        // Unlike buy, this route rejects a body that is not an object up front. The price is for
        // one key of the key's own type.
        if (m == "POST" && p == "/client/key/renewal") {
            if (!rec.json || !rec.json->is_object())
                return message_reply(400, "Yêu cầu không hợp lệ");
            FakeKey* key = find_key(field(rec, "proxyKey"));
            if (!key) return message_reply(404, "Không tìm thấy key");
            const double duration = rec.json->value("duration", 0.0);
            const auto price = price_of(key->key_type, duration);
            if (!price) return message_reply(400, "Gói không tồn tại");
            double total = *price;
            if (total > account_.balance) return message_reply(400, "Số dư không đủ để gia hạn");
            account_.balance -= total;
            // The term runs on from the old expiry, or from now when the key has lapsed.
            auto from = std::chrono::system_clock::now();
            // An expiry that does not parse as RFC 3339 is treated as lapsed, so the term counts
            // from now.
            if (auto old = qm::UtcTime::parse_rfc3339(key->expired_at)) {
                const auto old_point = std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::microseconds(old->micros())));
                from = std::max(from, old_point);
            }
            // A key that expires in 10 days and is renewed for 30 days ends 40 days from now.
            key->expired_at = iso_time(from + key_term(key->key_type, duration));
            return FakeReply::json(
                200, {{"message", "Gia hạn thành công"}, {"expiredAt", key->expired_at}});
        }
        // A missing note clears the note, since field gives an empty string, and key_json then
        // sends null.
        if (m == "PATCH" && p == "/client/key/note") {
            FakeKey* key = find_key(field(rec, "proxyKey"));
            if (!key) return message_reply(404, "Không tìm thấy key");
            key->note = field(rec, "note");
            return FakeReply::json(200, {{"message", "Đã lưu ghi chú"}});
        }
        return message_reply(404, "Cannot " + m + " " + p);
    }

    // Declared first because acceptor_ is built on it and the thread runs it. It must be
    // constructed before both and destroyed after both.
    asio::io_context io_;
    FakeAccount account_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Guards account_ and every member below it, which the io thread and the test's FakeService
    // calls share. It is not recursive, so code that holds it must not call back into FakeService.
    mutable std::mutex mutex_;
    // Every request in arrival order, including scripted, handled and abandoned ones.
    std::vector<RecordedRequest> requests_;
    std::vector<std::string> abandoned_; // paths
    // Keyed "METHOD /path" without the query, so a script matches any query string, and handlers_
    // the same.
    std::map<std::string, std::vector<Script>> scripts_;
    std::map<std::string, Handler> handlers_;
    // The live access and refresh tokens, and the gift codes already used.
    std::set<std::string> access_, refresh_, redeemed_;
    std::map<std::string, std::string> google_codes_; // code -> challenge
    // Part of the kept state, so tokens issued after a restart keep counting instead of reusing
    // serials.
    std::uint64_t token_serial_ = 0;
    // Grows without wrapping and is used modulo the pool size.
    std::size_t pool_index_ = 0;
    // Set by keep_state; while it is empty nothing is saved.
    std::optional<std::filesystem::path> state_file_;
    std::string saved_state_; // what the file holds
};

// Impl opens and binds without error codes, so a port that is already taken surfaces here as an
// Asio exception.
FakeService::FakeService(FakeAccount account, std::string address, std::uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(account), address, port)) {}

FakeService::~FakeService() = default;

// The bound port, which is the real one even when 0 was asked for.
std::uint16_t FakeService::port() const {
    return impl_->port_;
}

std::string FakeService::base_url() const {
    return "http://" + impl_->acceptor_.local_endpoint().address().to_string() + ":" +
           std::to_string(port());
}

// Queued behind earlier scripts for the same method and path. times is how many requests the
// script answers, and a negative count never runs out.
void FakeService::script(std::string method, std::string path, FakeReply reply, int times) {
    std::lock_guard lk(impl_->mutex_);
    impl_->scripts_[method + " " + path].push_back(Script{std::move(reply), times});
}

// Replaces any earlier handler for the same method and path. A handler that returns no reply lets
// the scripts and route answer.
void FakeService::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lk(impl_->mutex_);
    impl_->handlers_[method + " " + path] = std::move(handler);
}

// Handlers are dropped too; the recorded requests stay.
void FakeService::clear_scripts() {
    std::lock_guard lk(impl_->mutex_);
    impl_->scripts_.clear();
    impl_->handlers_.clear();
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lk(impl_->mutex_);
    return impl_->requests_;
}

// Compares the path without its query string.
std::vector<RecordedRequest> FakeService::requests_to(std::string_view path) const {
    std::lock_guard lk(impl_->mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->requests_) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

// The abandoned counts are reset as well.
void FakeService::clear_requests() {
    std::lock_guard lk(impl_->mutex_);
    impl_->requests_.clear();
    impl_->abandoned_.clear();
}

// How many delayed answers to this path were dropped because the client left first.
std::size_t FakeService::abandoned(std::string_view path) const {
    std::lock_guard lk(impl_->mutex_);
    return static_cast<std::size_t>(
        std::count(impl_->abandoned_.begin(), impl_->abandoned_.end(), path));
}

// Gives a test a signed-in pair without a login request. The state file picks it up on the next
// answered request.
std::pair<std::string, std::string> FakeService::issue_tokens() {
    std::lock_guard lk(impl_->mutex_);
    return impl_->issue_tokens_locked();
}

// Every current access token stops working, while refresh tokens can still get new ones. Requests
// carrying the API key header still pass user_of.
void FakeService::expire_access_tokens() {
    std::lock_guard lk(impl_->mutex_);
    impl_->access_.clear();
}

// After this, every refresh request gets 401 until a new sign-in issues fresh tokens.
void FakeService::revoke_refresh_tokens() {
    std::lock_guard lk(impl_->mutex_);
    impl_->refresh_.clear();
}

// fn runs with mutex_ held, so it must not call other FakeService methods. Its changes reach the
// state file on the next answered request.
void FakeService::with_account(const std::function<void(FakeAccount&)>& fn) {
    std::lock_guard lk(impl_->mutex_);
    fn(impl_->account_);
}

// A copy taken under the lock, so it does not change as requests keep arriving.
FakeAccount FakeService::account() const {
    std::lock_guard lk(impl_->mutex_);
    return impl_->account_;
}

// An existing file replaces the kept part of the state. When the file is missing, its folder is
// made, and the first answered request writes the file, since saved_state_ is still empty then.
Result<void, Failure> FakeService::keep_state(const std::filesystem::path& path) {
    std::lock_guard lk(impl_->mutex_);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        auto text = read_file(path);
        if (!text) return std::unexpected(text.error());
        const auto unreadable = [&](std::string_view why) {
            return fail(path.string() + ": not a state of the fake service (" + std::string(why) +
                        "); remove the file to start from the seeded account");
        };
        // Text that is not JSON, or JSON of the wrong shape, fails with a message naming the file,
        // and the running state stays as it was.
        Json state = Json::parse(*text, nullptr, false);
        if (state.is_discarded()) return unreadable("not JSON");
        try {
            impl_->restore_locked(state);
        } catch (const Json::exception& e) {
            return unreadable(e.what());
        }
        // The file's own text becomes saved_state_, so the next save writes only when the dump
        // differs from it.
        impl_->saved_state_ = std::move(*text);
    } else if (auto made = create_private_dir(path.parent_path()); !made) {
        return std::unexpected(made.error());
    }
    impl_->state_file_ = path;
    return {};
}

} // namespace qm::testing
