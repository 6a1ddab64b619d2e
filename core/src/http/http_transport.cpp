/*
 * Runs HTTP requests through libcurl's multi interface on one dedicated thread and hands each
 * result back to a Boost.Asio coroutine. perform has prepare validate the Request and turn it into
 * a Transfer (an easy handle plus the state its callbacks fill). submit queues the Transfer under
 * the mutex and wakes the thread. run adds queued transfers to the multi handle, drives them, and
 * completes each through its done function, which posts the Outcome to the awaiting handler's
 * executor. Cancelling only sets a flag and wakes the thread; the thread itself removes the handle
 * and completes the transfer. The file also holds the header-text, form-encoding, log-masking and
 * proxy-URL helpers.
 */
#include "http/http_transport.hpp"

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "redact/redact.hpp"

namespace qm::http {
namespace asio = boost::asio;

namespace {

// Compares byte by byte after std::tolower, so in the default C locale only ASCII case is folded.
// Strings of different lengths are never equal.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Strips spaces and tabs at the front, and spaces, tabs, CR and LF at the back, because a header
// line handed over by curl still ends in CRLF.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool starts_with_https(std::string_view url) {
    return url.size() >= 8 && iequals(url.substr(0, 8), "https://");
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

// Linear scan with a case-insensitive name match; when a name repeats, the first one wins.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// The view is built with an explicit length of 3 so the NUL is part of the set; a plain literal
// would stop at it.
bool header_text_allowed(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Alphanumerics and - . _ * stay as they are, a space becomes +, and every other byte becomes %XX
// in upper-case hex. For example, "a b&c" becomes "a+b%26c".
std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // High nibble first, then low nibble: byte 0xE9 gives %E9.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Masks the value of each query parameter whose name contains "key", "token" or "code"
// (case-sensitive match), then runs the whole result through redact_secrets. For example, in
// "/x?api_key=abc&page=2", page=2 is kept and abc is masked. A pair with no = is copied bare.
std::string url_for_log(std::string_view url) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return redact_secrets(url);
    std::string out(url.substr(0, q + 1));
    std::string_view query = url.substr(q + 1);
    bool first = true;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // When no & remains, the last pair is taken and the loop ends on the next check.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (!first) out.push_back('&');
        first = false;
        auto eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        out.append(name);
        if (eq == std::string_view::npos) continue;
        out.push_back('=');
        std::string_view value = pair.substr(eq + 1);
        bool secret = name.find("key") != std::string_view::npos ||
                      name.find("token") != std::string_view::npos ||
                      name.find("code") != std::string_view::npos;
        out.append(secret ? mask(value) : std::string(value));
    }
    return redact_secrets(out);
}

namespace {

// Per-request state. curl's callbacks receive a raw pointer to it. cancelled is atomic because
// cancel sets it from other threads while run reads it on the transfer thread. Destroying a
// Transfer frees its easy handle and header list.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::size_t max_body = 0;
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_progress;
    Response response;
    bool headers_done = false;
    bool too_large = false;
    std::atomic<bool> cancelled{false};
    std::move_only_function<void(Outcome)> done;
    char error_buffer[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }

    // done is moved out before it is called, so a second finish finds it empty and does nothing.
    void finish(Outcome outcome) {
        auto d = std::move(done);
        done = nullptr;
        if (d) d(std::move(outcome));
    }
};

// The cap is checked before appending, so the body never exceeds max_body. With a cap of 100 and
// 90 bytes stored, a 20-byte chunk is refused. Returning anything other than n makes curl abort
// the transfer. Progress is reported only during a 2xx answer; the total is the announced
// Content-Length, or empty when curl reports -1.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->response.body.size() + n > t->max_body) {
        t->too_large = true;
        return 0; // aborts the transfer
    }
    t->response.body.append(data, n);
    if (t->on_progress && t->response.status >= 200 && t->response.status < 300) {
        curl_off_t length = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<std::uint64_t> total;
        if (length >= 0) total = static_cast<std::uint64_t>(length);
        t->on_progress(t->response.body.size(), total);
    }
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    // Digits right after the first space are accumulated: "HTTP/2 200" gives 200, and a line with
    // no space gives 0. Headers from any earlier answer, such as a redirect, are dropped here too.
    if (line.starts_with("HTTP/")) {
        // A new status line: an informational answer before the final one starts over.
        t->response.headers.clear();
        t->headers_done = false;
        auto sp = line.find(' ');
        unsigned status = 0;
        if (sp != std::string_view::npos) {
            for (std::size_t i = sp + 1;
                 i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                status = status * 10 + static_cast<unsigned>(line[i] - '0');
        }
        t->response.status = status;
        return n;
    }
    std::string_view content = trim_ascii(line);
    // The blank line ending a header block counts only for a final (200 or above) answer, so
    // headers_done stays false through 1xx answers.
    if (content.empty()) {
        if (t->response.status >= 200) t->headers_done = true;
        return n;
    }
    // Lines without a colon are dropped. The name is kept as sent, untrimmed.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                  value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return n;
}

// Uses curl's error-buffer text when there is any, otherwise the generic text for the code.
// Unlisted codes become Connect unless on_body set too_large, since aborting from the write
// callback surfaces as a write error, not as a size error.
TransportError error_of(CURLcode code, const Transfer& t) {
    TransportError e;
    e.detail =
        t.error_buffer[0] ? std::string(t.error_buffer) : std::string(curl_easy_strerror(code));
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        e.kind = TransportError::Kind::Timeout;
        break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        e.kind = TransportError::Kind::InvalidRequest;
        break;
    case CURLE_FILESIZE_EXCEEDED:
        e.kind = TransportError::Kind::BodyTooLarge;
        break;
    default:
        e.kind = t.too_large ? TransportError::Kind::BodyTooLarge : TransportError::Kind::Connect;
    }
    // Both ways of exceeding the cap (announced length or received bytes) end up with the same
    // text.
    if (e.kind == TransportError::Kind::BodyTooLarge) e.detail = "response body too large";
    return e;
}

} // namespace

// Owns the multi handle and the transfer thread. incoming_ and stop_ are guarded by mutex_.
// active_ and the transfers inside the multi handle are touched only by run on that thread.
class HttpTransport::Impl : public std::enable_shared_from_this<HttpTransport::Impl> {
public:
    Impl() = default;

    // Must run after the Impl is owned by a shared_ptr, because shared_from_this needs an existing
    // owner; create makes sure of that.
    bool start(std::string& error) {
        init_curl_once();
        multi_ = curl_multi_init();
        if (!multi_) {
            error = "curl_multi_init failed";
            return false;
        }
        // The thread shares ownership, so that the last owner may even let go from a
        // completion that runs on the transfer thread itself.
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
        return true;
    }

    // stop_ is set under the lock before the wakeup, so run sees it on its next loop turn. Joining
    // is skipped when shutdown is called on the transfer thread itself, which cannot join itself.
    void shutdown() {
        {
            std::lock_guard lk(mutex_);
            stop_ = true;
        }
        if (multi_) curl_multi_wakeup(multi_);
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    ~Impl() {
        if (thread_.joinable()) thread_.detach(); // only when destroyed on the transfer thread
        if (multi_) curl_multi_cleanup(multi_);
    }

    // Checks every piece of text that ends up in a request line or header line, then builds and
    // configures the easy handle. Nothing is queued here, so a refusal never reaches the thread.
    Result<std::shared_ptr<Transfer>, TransportError> prepare(Request request) {
        auto refuse = [](std::string detail) {
            return std::unexpected(
                TransportError{TransportError::Kind::InvalidText, std::move(detail)});
        };
        if (!header_text_allowed(request.url) || !header_text_allowed(request.user_agent) ||
            !header_text_allowed(request.method))
            return refuse("request line contains CR, LF or NUL");
        for (const auto& [name, value] : request.headers) {
            if (!header_text_allowed(name) || !header_text_allowed(value))
                return refuse("header \"" + std::string(name.substr(0, 64)) +
                              "\" contains CR, LF or NUL");
            // An empty name, or one containing a colon, would change the header line curl builds
            // from it.
            if (name.empty() || name.find(':') != std::string::npos)
                return std::unexpected(
                    TransportError{TransportError::Kind::InvalidRequest, "invalid header name"});
        }
        if (request.proxy && !header_text_allowed(*request.proxy))
            return refuse("proxy contains CR, LF or NUL");
        if (request.https_only && !starts_with_https(request.url))
            return std::unexpected(TransportError{TransportError::Kind::InvalidRequest,
                                                  "only https:// addresses are allowed"});

        auto t = std::make_shared<Transfer>();
        t->easy = curl_easy_init();
        if (!t->easy)
            return std::unexpected(
                TransportError{TransportError::Kind::Connect, "curl_easy_init failed"});
        t->max_body = request.max_body_bytes;
        t->on_progress = std::move(request.on_progress);
        CURL* e = t->easy;
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
        // The same protocol list applies to the first request and to redirects, so https_only also
        // holds for every redirect target.
        const char* protocols = request.https_only ? "https" : "http,https";
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        // A max_redirects of 0 or less turns redirect following off.
        if (request.max_redirects > 0) {
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
        } else {
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        }
        if (request.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file->c_str());
        // An announced length over the cap is refused before any of the body is read.
        if (request.method != "HEAD")
            curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(request.max_body_bytes));
        // An explicit empty proxy also stops curl from reading proxy environment variables.
        curl_easy_setopt(e, CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
        // An empty list means no host skips the proxy.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        // Keeps a proxy's own CONNECT answer out of on_header, so the collected headers and status
        // describe only the target's response.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (request.total_timeout)
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(request.total_timeout->count()));
        // Stalled means under 1 byte per second for the given time; curl reads that time in
        // seconds.
        if (request.stall_timeout) {
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(request.stall_timeout->count()));
        }
        if (request.connect_timeout)
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(request.connect_timeout->count()));
        if (!request.user_agent.empty())
            curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
        if (request.fresh_connection) {
            curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        } else if (request.acts || (request.method != "GET" && request.method != "HEAD")) {
            // libcurl sends a request again, on a new connection, when the kept one it went out on
            // closes without an answer: the service may have acted on it (a purchase charged, an
            // IP changed), so a request that changes something goes out on a connection that is
            // not kept from before, which libcurl never re-sends on.
            curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        }
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        // The callbacks get the raw Transfer pointer. The shared_ptr held in incoming_, then in
        // active_, keeps the Transfer alive for as long as curl may call them.
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

        if (request.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            if (request.method != "POST")
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            // A POST without a body still sends an empty body of length 0. COPYPOSTFIELDS makes
            // curl keep its own copy, so the temporary or the request string may go away
            // afterwards.
            if (request.body || request.method == "POST") {
                const std::string& body = request.body ? *request.body : std::string();
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(body.size()));
                curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
            }
        }

        bool has_accept = false, has_content_type = false;
        for (const auto& [name, value] : request.headers) {
            has_accept |= iequals(name, "Accept");
            has_content_type |= iequals(name, "Content-Type");
            // curl sends a header with an empty value only when it is written as "Name;".
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t->header_list = curl_slist_append(t->header_list, line.c_str());
        }
        // curl adds these on its own; the service gets only what we mean to send.
        if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");
        if (!has_content_type && request.body)
            t->header_list = curl_slist_append(t->header_list, "Content-Type:");
        // An empty Expect: stops curl from waiting for a 100-continue before sending a body.
        t->header_list = curl_slist_append(t->header_list, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
        return t;
    }

    // Once stop is set, the transfer is finished at once as Cancelled on the caller's thread;
    // queued, nothing would ever complete it. Clearing t after the move is what the if (t) check
    // below relies on.
    void submit(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lk(mutex_);
            if (!stop_) {
                incoming_.push_back(std::move(t));
                t = nullptr;
            }
        }
        if (t) {
            t->finish(std::unexpected(
                TransportError{TransportError::Kind::Cancelled, "transport stopped"}));
            return;
        }
        curl_multi_wakeup(multi_);
    }

    // Only sets the flag and wakes the thread. The handle is removed on the transfer thread, since
    // that is the only thread that touches the multi handle's transfers.
    void cancel(const std::shared_ptr<Transfer>& t) {
        t->cancelled = true;
        curl_multi_wakeup(multi_);
    }

private:
    static Outcome cancelled_outcome() {
        return std::unexpected(TransportError{TransportError::Kind::Cancelled, "cancelled"});
    }

    // Each turn: take the queue under the lock, add the new transfers, drop cancelled ones, let
    // curl make progress, complete finished ones, then wait.
    void run() {
        // A peer that closes early must give EPIPE here, not end the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::vector<std::shared_ptr<Transfer>> fresh;
        for (;;) {
            {
                std::lock_guard lk(mutex_);
                if (stop_) break;
                fresh.swap(incoming_);
            }
            for (auto& t : fresh) {
                // Cancelled before curl ever saw it, so it is finished without being added.
                if (t->cancelled) {
                    t->finish(cancelled_outcome());
                    continue;
                }
                // A transfer curl will not take would otherwise never complete.
                if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
                    t->finish(std::unexpected(
                        TransportError{TransportError::Kind::Connect, curl_multi_strerror(rc)}));
                    continue;
                }
                // Keyed by the easy handle so a CURLMsg's easy_handle finds its Transfer.
                active_.emplace(t->easy, std::move(t));
            }
            fresh.clear();
            for (auto it = active_.begin(); it != active_.end();) {
                if (it->second->cancelled) {
                    curl_multi_remove_handle(multi_, it->first);
                    it->second->finish(cancelled_outcome());
                    it = active_.erase(it);
                } else {
                    ++it;
                }
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = active_.find(msg->easy_handle);
                if (it == active_.end()) continue;
                // Moved out and erased before complete, so done runs after the transfer is no
                // longer in active_.
                auto t = std::move(it->second);
                active_.erase(it);
                CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi_, t->easy);
                complete(*t, code);
            }
            // Returns on socket activity, on a wakeup from submit, cancel or shutdown, or after at
            // most 1000 ms.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        // On stop, every transfer still in flight or still queued is finished as Cancelled, so
        // each awaiting coroutine resumes.
        for (auto& [easy, t] : active_) {
            curl_multi_remove_handle(multi_, easy);
            t->finish(cancelled_outcome());
        }
        active_.clear();
        std::lock_guard lk(mutex_);
        for (auto& t : incoming_)
            t->finish(cancelled_outcome());
        incoming_.clear();
    }

    // With CURLE_OK, the final status comes from curl, not from on_header. A failure after the
    // final answer's headers, or a Content-Length over the cap refused at the header, returns the
    // response with body_error set. For example, a 200 whose body passes the cap midway yields
    // status 200 with body_error BodyTooLarge. A failure while at a 3xx status from an unsupported
    // redirect protocol or too many redirects becomes an error instead.
    static void complete(Transfer& t, CURLcode code) {
        if (code == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            t.response.status = static_cast<unsigned>(status);
            t.finish(std::move(t.response));
            return;
        }
        const bool following = t.response.status >= 300 && t.response.status < 400 &&
                               (code == CURLE_UNSUPPORTED_PROTOCOL ||
                                code == CURLE_TOO_MANY_REDIRECTS);
        // A length over the cap is refused at its header: the answer arrived, its body did not.
        const bool refused_length = code == CURLE_FILESIZE_EXCEEDED && t.response.status >= 200;
        if ((t.headers_done || refused_length) && !following) {
            // The answer arrived; only its body failed. That is a response, not a lost exchange.
            t.response.body_error = error_of(code, t);
            t.finish(std::move(t.response));
            return;
        }
        t.finish(std::unexpected(error_of(code, t)));
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    bool stop_ = false;
    std::vector<std::shared_ptr<Transfer>> incoming_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_; // transfer thread only
};

HttpTransport::HttpTransport(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
// Stops and joins the thread. The Impl itself may outlive this object while the thread's own
// reference still holds it.
HttpTransport::~HttpTransport() {
    impl_->shutdown();
}

// start runs only after make_shared, because it calls shared_from_this.
Result<std::shared_ptr<HttpTransport>, std::string> HttpTransport::create() {
    auto impl = std::make_shared<Impl>();
    std::string error;
    if (!impl->start(error)) return std::unexpected(error);
    return std::shared_ptr<HttpTransport>(new HttpTransport(std::move(impl)));
}

// A request that fails validation returns without touching the thread. Otherwise the initiation
// copies the transfer and sets done to post the outcome to the handler's executor. It also
// connects cancellation to cancel through weak pointers, so a cancellation that arrives after the
// transport or the transfer is gone does nothing.
asio::awaitable<Outcome> HttpTransport::perform(Request request) {
    auto prepared = impl_->prepare(std::move(request));
    if (!prepared) co_return std::unexpected(prepared.error());
    std::shared_ptr<Transfer> transfer = std::move(*prepared);
    Impl* impl = impl_.get();
    // Only plain pointers are captured: the frame owns the transfer while it is awaited
    // (g++ 12 mishandles owning captures of temporaries inside co_await expressions).
    std::shared_ptr<Transfer>* owner = &transfer;
    auto initiation = [impl, owner](auto handler) {
        std::shared_ptr<Transfer> t = *owner;
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Tracked work keeps the handler's context from running out of work while the transfer is
        // in flight on the other thread.
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        t->done = [handler = std::move(handler), work, slot](Outcome outcome) mutable {
            // Once the completion is queued its owner may stop and destroy the context at any
            // moment: the work goes along with it and is let go on the context's side, never
            // here on the transfer thread afterwards.
            auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
            asio::post(target, [handler = std::move(handler), work = std::move(work), slot,
                                outcome = std::move(outcome)]() mutable {
                // Clearing the slot drops the cancellation handler before the coroutine resumes,
                // so a later cancellation no longer reaches this transfer.
                if (slot.is_connected()) slot.clear();
                std::move(handler)(std::move(outcome));
            });
        };
        if (slot.is_connected()) {
            slot.assign([owner_impl = impl->weak_from_this(),
                         weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
                auto alive_impl = owner_impl.lock();
                auto alive = weak.lock();
                if (alive_impl && alive) alive_impl->cancel(alive);
            });
        }
        impl->submit(std::move(t));
    };
    Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        initiation, asio::use_awaitable);
    co_return outcome;
}

} // namespace qm::http

namespace qm::http {

Result<std::string, std::string> normalize_proxy_url(std::string_view text) {
    std::string candidate(text);
    if (candidate.find("://") == std::string::npos) candidate = "http://" + candidate;
    if (!header_text_allowed(candidate)) return std::unexpected(std::string("invalid proxy URL"));
    init_curl_once();
    CURLU* u = curl_url();
    if (!u) return std::unexpected(std::string("out of memory"));
    auto fail_with = [&](std::string message) -> Result<std::string, std::string> {
        curl_url_cleanup(u);
        return std::unexpected("invalid proxy URL: " + message);
    };
    // CURLU_NON_SUPPORT_SCHEME lets parsing succeed for schemes this libcurl build cannot fetch,
    // so that the scheme check below produces the message.
    if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
        return fail_with(curl_url_strerror(rc));
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
        return fail_with("no scheme");
    std::string s(scheme);
    curl_free(scheme);
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool socks = s == "socks4" || s == "socks4a" || s == "socks5" || s == "socks5h";
    if (!socks && s != "http" && s != "https") return fail_with("unsupported scheme \"" + s + "\"");
    char* host = nullptr;
    // An empty host also counts as none; a returned string is freed before failing.
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
        if (host) curl_free(host);
        return fail_with("no host");
    }
    curl_free(host);
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) {
        curl_free(port);
    } else {
        // curl's own default proxy port is 1080 whatever the scheme; a URL names its scheme's.
        curl_url_set(u, CURLUPART_PORT, socks ? "1080" : s == "https" ? "443" : "80", 0);
    }
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) != CURLUE_OK || !full)
        return fail_with("unusable");
    std::string out(full);
    curl_free(full);
    curl_url_cleanup(u);
    return out;
}

} // namespace qm::http
