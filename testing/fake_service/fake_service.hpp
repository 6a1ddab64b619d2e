#pragma once
// A scriptable fake of the service's web API on loopback, for tests and demos.
// Without a script, each route answers from a seeded account (user, keys, prices, provinces,
// bank details, deposits) and issues and renews tokens for real. A script overrides a route
// for a number of requests or for good: status, content type, raw body, delay, a close
// without answer, or a body cut after the headers. Every request is recorded.
//
// The calls the client makes (L: with the account's credentials):
//   POST  /auth/login (password; or loginMethod "otp")   POST  /auth/verify-otp
//   POST  /auth/register            POST  /auth/forgot-password      POST  /auth/reset-password
//   POST  /auth/refresh             POST  /auth/google/desktop-exchange
//   POST  /auth/activate-phone L    POST  /auth/activate-phone/verify L
//   GET   /client/user/current L (bearer token, or "user-api-key" for the API-key sign-in)
//   GET   /client/key/list-v2 L     GET   /client/key/pricing L      GET   /client/deposits L
//   POST  /client/key/buy L         POST  /client/key/renewal L      PATCH /client/key/note L
//   POST  /client/gift-code/redeem L
//   GET   /client/pricing           GET   /client/provinces          GET   /client/bank-info
//   GET   /client/proxy/current     GET   /client/proxy/available    GET   /dev/check-ip
// and the browser's side of the Google sign-in:
//   GET   /auth/google?tenant&desktop_port&desktop_challenge -> 302 to the loopback callback
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qm::testing {

struct RecordedRequest {
    std::string method;
    std::string target; // as sent: path and query
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;   // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers; // names lower-case, in order
    std::string body;
    std::optional<Json> json; // the body, when it is JSON
    std::string peer;         // the client's address
    std::chrono::steady_clock::time_point received;

    std::optional<std::string> header(std::string_view lower_name) const;
    bool has_header(std::string_view lower_name) const { return header(lower_name).has_value(); }
};

// Holds replies until released, without blocking the service's threads: a test can have a call
// be in flight for as long as it needs to arrange a race.
class FakeGate {
public:
    // Every held reply goes out, and later ones pass at once.
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    // Waits (a bounded time) until `n` replies are held; false when they did not come.
    bool wait_until_held(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return held_ >= n; });
    }
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

    // For the service: a reply arrives at the gate, asks whether it may pass, and leaves.
    void arrive() {
        std::lock_guard lock(mutex_);
        ++held_;
        changed_.notify_all();
    }
    bool is_open() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        --held_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::size_t held_ = 0;
};

struct FakeReply {
    enum class Mode { Answer, CloseWithoutAnswer, CutBody };
    unsigned status = 200;
    std::string content_type = "application/json; charset=utf-8";
    std::string body;
    std::chrono::milliseconds delay{0};
    Mode mode = Mode::Answer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<FakeGate> gate; // held there until released
    // The route does its work as well (a purchase is made), and the client gets this reply in
    // place of the route's: an answer lost after the service acted.
    bool acts = false;

    static FakeReply json(unsigned status, const Json& body);
    static FakeReply raw(unsigned status, std::string content_type, std::string body);
    static FakeReply close_without_answer();
    FakeReply&& after(std::chrono::milliseconds d) && {
        delay = d;
        return std::move(*this);
    }
    FakeReply&& held_by(std::shared_ptr<FakeGate> g) && {
        gate = std::move(g);
        return std::move(*this);
    }
    FakeReply&& acting() && {
        acts = true;
        return std::move(*this);
    }
};

struct FakeKey {
    std::int64_t id = 0;
    std::string proxy_key;
    std::string key_type; // "NORMAL", "VIP", "VIP_1H"
    bool is_active = true;
    std::string expired_at;
    std::string note;
    std::string current_proxy; // upstream "host:port"; empty when none
    std::string current_province;
    std::int64_t province_id = 0;
    std::optional<std::chrono::system_clock::time_point> last_change;
};

struct FakeAccount {
    std::int64_t user_id = 1001;
    std::string user_name = "demo";
    std::string email = "demo@quillmark.test";
    std::string password = "matkhau123";
    std::string phone = "0900000000";
    std::string show_name = "Người dùng thử";
    std::string otp_code = "123456";
    std::string api_key = "qmk_demo_user_api_key_000000000001";
    double balance = 250000;
    std::vector<FakeKey> keys;
    Json pricing = Json::array();
    Json provinces = Json::array();
    Json bank_info = Json::object();
    Json deposits = Json::array(); // newest first
    // Handed out in turn by a change of IP, never the key's own upstream again while the pool
    // holds another.
    std::vector<std::string> upstream_pool;
    // What /dev/check-ip answers; empty: the caller's own address, so that a request that came
    // through an upstream names that upstream's way out.
    std::string public_ip = "203.0.113.7";
    // A key may change its IP again only this long after its last change (0: at any time);
    // earlier requests get 429 with "retryAfter" and "canChangeAt".
    std::chrono::seconds change_interval{0};
    // The query the Google page sends the browser back with ("{code}": a fresh code bound to the
    // request's challenge), and how long the page takes.
    std::string google_callback_query = "code={code}";
    std::chrono::milliseconds google_delay{0};

    static FakeAccount seeded();
};

class FakeService {
public:
    using Handler = std::function<std::optional<FakeReply>(const RecordedRequest&)>;

    explicit FakeService(FakeAccount account = FakeAccount::seeded(),
                         std::string address = "127.0.0.1", std::uint16_t port = 0);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t port() const;
    std::string base_url() const; // http://127.0.0.1:PORT (no trailing slash)

    // The next `times` requests to method+path get `reply` (times < 0: every request until
    // cleared).
    void script(std::string method, std::string path, FakeReply reply, int times = -1);
    // A handler asked before the scripts, outside the service's lock (it may read the account
    // or the requests); none lets the request go on.
    void on(std::string method, std::string path, Handler handler);
    void clear_scripts();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    std::size_t count(std::string_view path) const { return requests_to(path).size(); }
    void clear_requests();
    // Requests to `path` whose client closed the connection while a delayed answer was held.
    std::size_t abandoned(std::string_view path) const;

    // Tokens: a fresh pair, as a sign-in would give.
    std::pair<std::string, std::string> issue_tokens();
    void expire_access_tokens();  // every issued access token now gets 401
    void revoke_refresh_tokens(); // every issued refresh token is now refused

    // The seeded account, under the service's lock.
    void with_account(const std::function<void(FakeAccount&)>& fn);
    FakeAccount account() const;

    // Keeps what requests change (the balance, the keys, redeemed codes and the issued tokens)
    // in `path`, so that a later run of the fake knows the same account and sessions: what the
    // file holds is taken up now, and each answer that changed something writes it again,
    // atomically. A missing file starts from the seeded account; one that does not read as such
    // a state is an error and is left as it is.
    Result<void, Failure> keep_state(const std::filesystem::path& path);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace qm::testing
