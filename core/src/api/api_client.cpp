/*
 * ApiClient carries out the service's HTTP calls and holds the signed-in credentials. Every call
 * built on request() goes through send_under, which builds the URL and attaches the held
 * credentials. request() retries a lost GET up to twice. On a 401 it either resends once with
 * credentials that changed meanwhile, renews the session once through renew_session and
 * finish_renewal, or expires the session. Three counters and fields are shared under
 * credentials_mutex_: generation_ grows on each change of what the keychain should hold, sign_in_
 * grows on each sign-in, sign-out or expiry, and account_ caches the user id. Keychain writes go
 * through store_later to store_held, which skips any write whose generation is no longer current.
 */
#include "api/api_client.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/decode_response.hpp"
#include "http/http_transport.hpp"
#include "logging/logging.hpp"

namespace qm {

namespace {

// The logger is looked up once and kept in a function-local static, which C++ initialises safely
// on the first call from any thread.
spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("api");
    return logger;
}
} // namespace

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Every service request made through base_request gets the 10 s connect and 25 s total limits.
// Public IP checks set only the 12 s total limit.
constexpr auto kConnectTimeout = 10s;
constexpr auto kRequestTimeout = 25s;
constexpr auto kIpCheckTimeout = 12s;

// A refresh answered with these says "not now", not "this refresh token is dead".
bool refresh_status_is_temporary(unsigned status) {
    // 408, 425 and 429 mean timeout, too early and too many requests. finish_renewal handles these
    // like server errors and keeps the session; any other 4xx expires it.
    return status == 408 || status == 425 || status == 429;
}

ApiError not_logged_in() {
    return ApiError(ApiErrorKind::NotLoggedIn, std::string(api_messages::kNotLoggedIn));
}

ApiError session_expired(std::optional<std::uint16_t> status) {
    // The status is left unset when the refresh itself was refused, and set to 401 when an
    // ordinary request was refused after a renewal.
    ApiError e(ApiErrorKind::SessionExpired, std::string(api_messages::kSessionExpired));
    e.status = status;
    return e;
}

} // namespace

std::string_view http_method_name(HttpMethod method) {
    switch (method) {
    case HttpMethod::Get:
        return "GET";
    case HttpMethod::Post:
        return "POST";
    case HttpMethod::Patch:
        return "PATCH";
    case HttpMethod::Put:
        return "PUT";
    case HttpMethod::Delete:
        return "DELETE";
    }
    // Reached only for a value outside the listed enumerators, which falls back to GET.
    return "GET";
}

std::string user_agent_for(std::string_view version) {
    // QM_PLATFORM_NAME is a string literal joined at compile time. Version "1.2" gives the product
    // name, "/1.2", then the platform name in parentheses.
    return "QuillmarkDesktop/" + std::string(version) + " (" QM_PLATFORM_NAME ")";
}

std::string choose_api_base(const char* env_value, std::string_view settings_base) {
    // A variable that is set but empty counts as unset, so the settings value is used.
    if (env_value && *env_value) return env_value;
    return std::string(settings_base);
}

std::vector<std::string> ip_echo_sources_from(const char* env_value) {
    std::vector<std::string> sources;
    std::string_view rest = env_value ? env_value : "";
    // The value is split on spaces and commas, and empty pieces are skipped. For example, "a,,b c"
    // yields a, b, c: the piece before the second comma has end 0 and is dropped, and the last
    // piece is taken whole when no separator is left.
    while (!rest.empty()) {
        const auto end = rest.find_first_of(" ,");
        if (end != 0) sources.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return sources;
}

std::pair<std::optional<StoredCredentials>, Json> session_from_login_response(Json reply) {
    // A reply that is not an object is handed back whole, with no session.
    if (!reply.is_object()) return {std::nullopt, std::move(reply)};
    // take erases the field from the reply, so the JSON handed back to the caller carries no
    // tokens. A missing field reads as null.
    auto take = [&](const char* name) {
        Json v = nullptr;
        if (auto it = reply.find(name); it != reply.end()) {
            v = std::move(*it);
            reply.erase(it);
        }
        return v;
    };
    Json access = take("accessToken");
    Json refresh = take("refreshToken");
    // The API key field is removed and discarded, so it never reaches the caller's JSON.
    take("apiKey");
    std::optional<StoredCredentials> session;
    // A session is made only when both tokens are strings. Otherwise no credentials come back, but
    // the reply is still stripped.
    if (access.is_string() && refresh.is_string())
        session = StoredCredentials::Session{access.get<std::string>(), refresh.get<std::string>()};
    return {std::move(session), std::move(reply)};
}

Result<std::shared_ptr<ApiClient>, ApiError>
ApiClient::create(std::string base_url, std::shared_ptr<CredentialStore> store,
                  std::string version) {
    // A failed keychain read is logged and treated as nothing stored, so the client is still
    // created, signed out.
    auto loaded = store->load();
    if (!loaded) logs().warn("keychain read failed: {}", loaded.error().display());
    return create(std::move(base_url), std::move(store), std::move(version),
                  loaded ? std::move(*loaded) : std::nullopt);
}

Result<std::shared_ptr<ApiClient>, ApiError>
ApiClient::create(std::string base_url, std::shared_ptr<CredentialStore> store, std::string version,
                  std::optional<StoredCredentials> stored) {
    auto transport = http::HttpTransport::create();
    // A transport that cannot be created is reported as a Network error.
    if (!transport) return std::unexpected(ApiError(ApiErrorKind::Network, transport.error()));
    while (!base_url.empty() && base_url.back() == '/')
        base_url.pop_back();
    // The client lives in a shared_ptr from the start because store_later calls shared_from_this.
    auto client = std::shared_ptr<ApiClient>(new ApiClient(
        std::move(*transport), std::move(base_url), std::move(store), std::move(version)));
    // This is written without the lock because no other thread can reach the client yet.
    client->credentials_ = std::move(stored);
    return client;
}

// The two echo URLs are the defaults until set_ip_echo_sources replaces them.
ApiClient::ApiClient(std::shared_ptr<http::HttpTransport> transport, std::string base,
                     std::shared_ptr<CredentialStore> store, std::string version)
    : transport_(std::move(transport))
    , store_(std::move(store))
    , version_(std::move(version))
    , user_agent_(user_agent_for(version_))
    , base_(std::move(base))
    , echo_sources_{"https://api.ipify.org", "https://api64.ipify.org"} {}

ApiClient::~ApiClient() = default;

std::string ApiClient::base_url() const {
    std::shared_lock lk(base_mutex_);
    return base_;
}

std::string ApiClient::url(std::string_view path) const {
    return base_url() + std::string(path);
}

std::optional<StoredCredentials> ApiClient::held() const {
    std::shared_lock lk(credentials_mutex_);
    return credentials_;
}

std::uint64_t ApiClient::sign_in() const {
    std::shared_lock lk(credentials_mutex_);
    return sign_in_;
}

// The id is recorded only when sign_in_ still equals the value read before the lookup and
// credentials are still held. If a sign-in, sign-out or expiry happened in between, the id may
// belong to another session.
bool ApiClient::remember_account(std::uint64_t under, std::int64_t id) {
    std::unique_lock lk(credentials_mutex_);
    if (sign_in_ != under || !credentials_) return false;
    account_ = id;
    return true;
}

// The cached id is returned when present. Otherwise the current user is fetched, with sign_in_
// captured first so that a reply arriving after a new sign-in is rejected.
ApiResult<std::int64_t> ApiClient::account_id() {
    std::uint64_t under = 0;
    {
        std::shared_lock lk(credentials_mutex_);
        if (!credentials_) co_return std::unexpected(not_logged_in());
        if (account_) co_return *account_;
        under = sign_in_;
    }
    // current_user already calls remember_account; the second call below reports whether the id
    // still applies.
    auto user = co_await current_user();
    if (!user) co_return std::unexpected(user.error());
    // An answer that may be of a sign-in made meanwhile names no user of this one.
    if (!remember_account(under, user->id)) co_return std::unexpected(not_logged_in());
    co_return user->id;
}

bool ApiClient::is_logged_in() const {
    return held().has_value();
}

std::optional<std::string> ApiClient::login_kind() const {
    auto c = held();
    if (!c) return std::nullopt;
    return std::string(c->kind());
}

std::shared_ptr<SessionEventReceiver> ApiClient::session_events() {
    return session_events_.subscribe();
}

// The keychain save comes first, so a failed save leaves the held credentials untouched. The
// in-memory change happens while store_mutex_ is still held, so a queued store_held for an older
// generation finds generation_ moved on and writes nothing.
Result<void, ApiError> ApiClient::set_credentials(StoredCredentials credentials) {
    {
        std::lock_guard store_lock(store_mutex_);
        if (auto saved = store_->save(credentials); !saved) {
            logs().warn("keychain write failed: {}", saved.error().display());
            return std::unexpected(ApiError(ApiErrorKind::Parse, saved.error().display()));
        }
        std::unique_lock lk(credentials_mutex_);
        credentials_ = std::move(credentials);
        // The generation bump voids pending keychain writes. The sign_in_ bump makes calls pinned
        // to the previous sign-in refuse to send, and the cached account id is dropped.
        ++generation_;
        ++sign_in_;
        account_.reset();
    }
    // false marks a change that is not an expiry; the expiry paths send true.
    session_events_.send(false);
    return {};
}

void ApiClient::clear_credentials() {
    std::optional<std::uint64_t> generation;
    {
        std::unique_lock lk(credentials_mutex_);
        // Nothing held: an expiry (or an earlier sign-out) took the session and clears the
        // keychain itself; asking the keyring again would show the person a second prompt for it.
        if (credentials_) generation = ++generation_;
        credentials_.reset();
        ++sign_in_;
        account_.reset();
    }
    session_events_.send(false);
    // With signed_out true, store_held calls the store's sign_out rather than clear, because
    // nothing is held once this runs.
    if (generation) store_later(*generation, true);
}

// Unlike clear_credentials, this bumps the generation even when nothing was held, so the keychain
// is cleared either way.
void ApiClient::expire_session() {
    std::uint64_t generation = 0;
    {
        std::unique_lock lk(credentials_mutex_);
        credentials_.reset();
        generation = ++generation_;
        ++sign_in_;
        account_.reset();
    }
    logs().info("session expired; signed out");
    session_events_.send(true);
    store_later(generation);
}

// Expires only when the held credentials are exactly the ones a request used. Returning false
// tells the caller the refusal concerned credentials that have since been replaced.
bool ApiClient::expire_if_held(const StoredCredentials& used) {
    std::uint64_t generation = 0;
    {
        std::unique_lock lk(credentials_mutex_);
        if (credentials_ != used) return false;
        credentials_.reset();
        generation = ++generation_;
        ++sign_in_;
        account_.reset();
    }
    logs().info("session expired; signed out");
    session_events_.send(true);
    store_later(generation);
    return true;
}

// Without an executor, store_later writes the keychain on the calling thread.
void ApiClient::set_keychain_executor(asio::any_io_executor executor) {
    keychain_ = std::move(executor);
}

// sign_in_ is not bumped here, so calls pinned to the current sign-in keep going after a renewal.
// Only the generation moves, so the renewed tokens reach the keychain.
bool ApiClient::hold_renewed(const std::optional<StoredCredentials>& current,
                             StoredCredentials::Session renewed) {
    std::uint64_t generation = 0;
    {
        std::unique_lock lk(credentials_mutex_);
        if (credentials_ != current) return false; // signed in again meanwhile
        credentials_ = StoredCredentials(std::move(renewed));
        generation = ++generation_;
    }
    store_later(generation);
    return true;
}

void ApiClient::store_later(std::uint64_t generation, bool signed_out) {
    if (!keychain_) return store_held(generation, signed_out);
    // The captured shared_ptr keeps the client alive until the posted write has run.
    asio::post(*keychain_, [self = shared_from_this(), generation, signed_out] {
        self->store_held(generation, signed_out);
    });
}

// store_mutex_ is held across the read and the write, so keychain writes run one at a time. For
// example, if generation 4 was posted and set_credentials then made 5, store_held(4) returns
// without touching the keychain.
void ApiClient::store_held(std::uint64_t generation, bool signed_out) {
    std::lock_guard store_lock(store_mutex_);
    std::optional<StoredCredentials> held;
    {
        std::shared_lock lk(credentials_mutex_);
        if (generation_ != generation) return;
        held = credentials_;
    }
    // Held credentials are saved. With none held, the store's sign_out is used after
    // clear_credentials and clear after an expiry or sign-out.
    if (held) {
        if (auto saved = store_->save(*held); !saved)
            logs().warn("keychain write failed: {}", saved.error().display());
    } else if (auto cleared = signed_out ? store_->sign_out() : store_->clear(); !cleared) {
        logs().warn("keychain clear failed: {}", cleared.error().display());
    }
}

void ApiClient::set_ip_echo_sources(std::vector<std::string> urls) {
    std::lock_guard lk(echo_mutex_);
    echo_sources_ = std::move(urls);
}

// Only the method, URL, user agent and timeouts are set; headers and body are left to the caller.
http::Request ApiClient::base_request(HttpMethod method, std::string url) const {
    http::Request r;
    r.method = std::string(http_method_name(method));
    r.url = std::move(url);
    r.user_agent = user_agent_;
    r.connect_timeout = kConnectTimeout;
    r.total_timeout = kRequestTimeout;
    return r;
}

ApiResult<SentResponse> ApiClient::send(HttpMethod method, std::string path, QueryPairs query,
                                        std::optional<Json> body, bool needs_login) {
    co_return co_await send_under(method, std::move(path), std::move(query), std::move(body),
                                  needs_login, std::nullopt);
}

ApiResult<SentResponse> ApiClient::send_under(HttpMethod method, std::string path, QueryPairs query,
                                              std::optional<Json> body, bool needs_login,
                                              std::optional<std::uint64_t> only_sign_in,
                                              bool acts) {
    std::string target = url(path);
    if (!query.empty()) {
        // Pairs are form-encoded and joined with '&' after a '?', or after '&' when the path
        // already has a query. For example, "/client/deposits" with page=2 and limit=20 becomes
        // ".../client/deposits?page=2&limit=20".
        target += target.find('?') == std::string::npos ? '?' : '&';
        bool first = true;
        for (const auto& [name, value] : query) {
            if (!first) target += '&';
            first = false;
            target += http::form_encode(name) + "=" + http::form_encode(value);
        }
    }
    http::Request request = base_request(method, target);
    request.acts = acts;
    request.headers.emplace_back("Accept", "application/json");
    if (body) {
        request.body = dump_json(*body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    SentResponse sent;
    // The credentials and sign_in_ are read under one lock, so the sign-in recorded in sent is the
    // one these credentials belong to.
    if (needs_login) {
        std::optional<StoredCredentials> credentials;
        {
            std::shared_lock lk(credentials_mutex_);
            credentials = credentials_;
            sent.sign_in = sign_in_;
        }
        if (!credentials) co_return std::unexpected(not_logged_in());
        // A call pinned to a sign-in is not sent once another sign-in, sign-out or expiry has
        // happened, and it reports not logged in.
        if (only_sign_in && *only_sign_in != sent.sign_in) {
            logs().info("{} {} not sent: another sign-in since", http_method_name(method),
                        http::url_for_log(target));
            co_return std::unexpected(not_logged_in());
        }
        // An API key goes in the user-api-key header. A session sends its access token as a Bearer
        // token and records it in token_used, so that request() can renew it after a 401.
        if (const auto* key = credentials->api_key()) {
            request.headers.emplace_back("user-api-key", key->api_key);
        } else {
            const auto* session = credentials->session();
            request.headers.emplace_back("Authorization", "Bearer " + session->access_token);
            sent.token_used = session->access_token;
        }
        sent.credentials_used = std::move(credentials);
    }
    auto outcome = co_await transport_->perform(std::move(request));
    if (!outcome) {
        // A text refused before sending is logged as a warning; every other transport failure is
        // logged only at debug level.
        if (outcome.error().kind == http::TransportError::Kind::InvalidText)
            logs().warn("request refused before sending: {}", outcome.error().detail);
        logs().debug("{} {} failed: {}", http_method_name(method), http::url_for_log(target),
                     outcome.error().detail);
        co_return std::unexpected(ApiError::from_transport(outcome.error()));
    }
    logs().debug("{} {} -> {}", http_method_name(method), http::url_for_log(target),
                 outcome->status);
    sent.response = std::move(*outcome);
    co_return sent;
}

ApiResult<void> ApiClient::renew_session(const std::string& token_used) {
    // refresh_lock_ lets one renewal run at a time. A caller that waited finds a different access
    // token held and returns success without a second refresh, so its retry uses the new token.
    auto guard = co_await refresh_lock_.lock();
    auto current = held();
    if (!current) co_return std::unexpected(not_logged_in());
    const auto* session = current->session();
    // Someone renewed, signed in again or switched to an API key meanwhile: use what is held now.
    if (!session || session->access_token != token_used) co_return Result<void, ApiError>{};

    http::Request request = base_request(HttpMethod::Post, url("/auth/refresh"));
    request.body = dump_json(Json{{"refreshToken", session->refresh_token}});
    request.headers.emplace_back("Content-Type", "application/json");
    // The service spends the refresh token as soon as it reads this request, and other callers
    // wait on this renewal: it runs to its end even when the caller that started it gives up.
    auto exchange = transport_->perform(std::move(request));
    // Spawning the exchange with an empty cancellation slot detaches it from the caller's
    // cancellation, so the spent refresh token's replacement is always read.
    auto outcome = co_await asio::co_spawn(
        co_await asio::this_coro::executor, std::move(exchange),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    // A transport failure keeps the session held, because the service's answer was never seen.
    if (!outcome) co_return std::unexpected(ApiError::from_transport(outcome.error()));
    // Nothing is awaited from here on: what the answer says is held at once, even for a caller
    // that gave up meanwhile, and the keychain follows on its own.
    co_return finish_renewal(std::move(*outcome), *current);
}

Result<void, ApiError> ApiClient::finish_renewal(http::Response outcome,
                                                 StoredCredentials current) {
    const auto* session = current.session();
    const unsigned status = outcome.status;

    if (status >= 200 && status <= 299) {
        auto decoded = decode_response(std::move(outcome));
        if (!decoded) return std::unexpected(decoded.error());
        const Json& reply = *decoded;
        auto access = reply.is_object() ? reply.find("accessToken") : reply.end();
        if (!reply.is_object() || access == reply.end() || !access->is_string())
            return std::unexpected(
                ApiError(ApiErrorKind::Parse, std::string(api_messages::kBadRefreshReply)));
        // The old refresh token is kept unless the reply carries a new string one.
        StoredCredentials::Session renewed{access->get<std::string>(), session->refresh_token};
        if (auto r = reply.find("refreshToken"); r != reply.end() && r->is_string())
            renewed.refresh_token = r->get<std::string>();
        // When the credentials changed meanwhile, nothing is stored and success is still returned;
        // the caller's retry then uses what is held.
        if (hold_renewed(current, std::move(renewed))) logs().info("access token refreshed");
        return {};
    }
    // For example, 401 or 403 ends the session if these credentials are still held, while 429
    // falls through and keeps it.
    if (status >= 400 && status <= 499 && !refresh_status_is_temporary(status)) {
        // A refusal of a session that a new sign-in has replaced meanwhile says nothing of the
        // new credentials: the call goes on with them.
        if (!expire_if_held(current)) return {};
        return std::unexpected(session_expired(std::nullopt));
    }
    // Other statuses (5xx, 3xx and temporary 4xx) keep the session. A body that fails to decode
    // returns that error; otherwise a generic Http error is returned.
    auto decoded = decode_response(std::move(outcome));
    if (!decoded) return std::unexpected(decoded.error());
    return std::unexpected(ApiError(ApiErrorKind::Http, "refresh failed"));
}

ApiResult<Json> ApiClient::request(HttpMethod method, std::string path, QueryPairs query,
                                   std::optional<Json> body, bool needs_login,
                                   std::optional<std::uint64_t> under) {
    // attempt counts retries of lost GETs, renewed allows one renewal per call, and
    // resent_with_replaced allows one resend after the credentials changed.
    int attempt = 0;
    bool renewed = false;
    bool resent_with_replaced = false;
    // A change of the account is never made for an account that did not ask for it; a read
    // charges nothing, and what it reads is the account signed in now.
    std::optional<std::uint64_t> made_under = under;
    for (;;) {
        auto sent = co_await send_under(method, path, query, body, needs_login, made_under);
        if (!sent) {
            // A request refused before sending would be refused again: only lost exchanges retry.
            const bool lost = sent.error().kind == ApiErrorKind::Network &&
                              sent.error().message != api_messages::kInvalidText;
            // Only GETs retry, at most twice, waiting retry_delay_ and then twice that. A
            // cancelled wait returns the original error.
            if (lost && method == HttpMethod::Get && attempt < 2) {
                ++attempt;
                asio::steady_timer timer(co_await asio::this_coro::executor,
                                         retry_delay_ * attempt);
                auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return std::unexpected(sent.error());
                continue;
            }
            co_return std::unexpected(sent.error());
        }
        // A login-needing change is pinned to the sign-in of its first send. A resend after a
        // renewal still passes, because renewal keeps sign_in_, but a resend after a new sign-in
        // is refused.
        if (needs_login && method != HttpMethod::Get) made_under = sent->sign_in;
        if (sent->response.status == 401 && needs_login) {
            const StoredCredentials& used = *sent->credentials_used;
            // The session renewed, or the user signed in again or switched credentials, while
            // this call was out: the 401 speaks of the old credentials, so try once more with
            // the current ones (a change of the account only under its own sign-in).
            if (held() != used && !resent_with_replaced) {
                // The resend happens once only; a second 401 goes on to renewal or expiry.
                resent_with_replaced = true;
                continue;
            }
            // With an API key, or after one renewal already, a 401 ends the session if the used
            // credentials are still held. Otherwise the 401 body is decoded and returned as it
            // stands.
            if (!sent->token_used || renewed) {
                if (expire_if_held(used)) co_return std::unexpected(session_expired(401));
                co_return decode_response(std::move(sent->response));
            }
            // A failed renewal ends the call with its error. On success the loop sends again, and
            // a further 401 then takes the branch above.
            auto renewal = co_await renew_session(*sent->token_used);
            if (!renewal) co_return std::unexpected(renewal.error());
            renewed = true;
            continue;
        }
        co_return decode_response(std::move(sent->response));
    }
}

// --- account data ---

namespace {
// Passes an error through unchanged, or applies the reader to the JSON value.
template <class T, class Reader>
Result<T, ApiError> then_read(Result<Json, ApiError> value, Reader read) {
    if (!value) return std::unexpected(value.error());
    return read(*value);
}
} // namespace

ApiResult<UserInfo> ApiClient::current_user() {
    // sign_in_ is captured before the request, so the id is cached only for the sign-in that asked
    // for it.
    const std::uint64_t under = sign_in();
    auto user = then_read<UserInfo>(
        co_await request(HttpMethod::Get, "/client/user/current", {}, std::nullopt, true),
        read_user_info);
    if (user) remember_account(under, user->id);
    co_return user;
}

ApiResult<std::vector<KeyItem>> ApiClient::key_list() {
    co_return then_read<std::vector<KeyItem>>(
        co_await request(HttpMethod::Get, "/client/key/list-v2", {}, std::nullopt, true),
        read_key_list);
}

ApiResult<std::vector<PricingItem>> ApiClient::pricing() {
    co_return then_read<std::vector<PricingItem>>(
        co_await request(HttpMethod::Get, "/client/pricing", {}, std::nullopt, false),
        read_pricing_list);
}

ApiResult<std::vector<PricingItem>> ApiClient::key_pricing() {
    co_return then_read<std::vector<PricingItem>>(
        co_await request(HttpMethod::Get, "/client/key/pricing", {}, std::nullopt, true),
        read_pricing_list);
}

ApiResult<std::vector<Province>> ApiClient::provinces() {
    co_return then_read<std::vector<Province>>(
        co_await request(HttpMethod::Get, "/client/provinces", {}, std::nullopt, false),
        read_province_list);
}

ApiResult<BankInfo> ApiClient::bank_info() {
    co_return then_read<BankInfo>(
        co_await request(HttpMethod::Get, "/client/bank-info", {}, std::nullopt, false),
        read_bank_info);
}

ApiResult<DepositPage> ApiClient::deposits(std::uint32_t page, std::uint32_t limit) {
    QueryPairs query{{"page", std::to_string(page)}, {"limit", std::to_string(limit)}};
    co_return then_read<DepositPage>(
        co_await request(HttpMethod::Get, "/client/deposits", std::move(query), std::nullopt, true),
        read_deposit_page);
}

ApiResult<Json> ApiClient::redeem_gift_code(std::string code) {
    Json body{{"code", std::move(code)}};
    co_return co_await request(HttpMethod::Post, "/client/gift-code/redeem", {}, std::move(body),
                               true);
}

// --- keys ---

ApiResult<Json> ApiClient::buy_key(std::string key_type, std::uint32_t quantity,
                                   std::uint32_t duration, std::optional<std::uint64_t> under) {
    // The optional pin is passed to request(), which sends this purchase only under that sign-in.
    Json body{{"keyType", std::move(key_type)}, {"quantity", quantity}, {"duration", duration}};
    co_return co_await request(HttpMethod::Post, "/client/key/buy", {}, std::move(body), true,
                               under);
}

ApiResult<Json> ApiClient::renew_key(std::string proxy_key, std::uint32_t duration,
                                     std::optional<std::uint64_t> under) {
    Json body{{"proxyKey", std::move(proxy_key)}, {"duration", duration}};
    co_return co_await request(HttpMethod::Post, "/client/key/renewal", {}, std::move(body), true,
                               under);
}

ApiResult<Json> ApiClient::update_note(std::string proxy_key, std::string note) {
    Json body{{"proxyKey", std::move(proxy_key)}, {"note", std::move(note)}};
    co_return co_await request(HttpMethod::Patch, "/client/key/note", {}, std::move(body), true);
}

ApiResult<ProxyInfo> ApiClient::current_proxy(std::string proxy_key) {
    QueryPairs query{{"proxy_key", std::move(proxy_key)}};
    co_return then_read<ProxyInfo>(co_await request(HttpMethod::Get, "/client/proxy/current",
                                                    std::move(query), std::nullopt, false),
                                   read_proxy_info);
}

// Unlike current_proxy, this calls send_under directly: a lost exchange is not retried, and no
// login handling applies.
ApiResult<ProxyInfo> ApiClient::current_proxy_once(std::string proxy_key) {
    QueryPairs query{{"proxy_key", std::move(proxy_key)}};
    auto sent = co_await send_under(HttpMethod::Get, "/client/proxy/current", std::move(query),
                                    std::nullopt, false, std::nullopt);
    if (!sent) co_return std::unexpected(sent.error());
    co_return then_read<ProxyInfo>(decode_response(std::move(sent->response)), read_proxy_info);
}

ApiResult<ProxyInfo> ApiClient::available_proxy(std::string proxy_key,
                                                std::optional<std::int64_t> province_id) {
    // A missing province is sent as 0.
    QueryPairs query{{"proxy_key", std::move(proxy_key)},
                     {"province_id", std::to_string(province_id.value_or(0))}};
    // Here the acts flag is set to true for the transport.
    auto sent = co_await send_under(HttpMethod::Get, "/client/proxy/available", std::move(query),
                                    std::nullopt, false, std::nullopt, true);
    if (!sent) co_return std::unexpected(sent.error());
    co_return then_read<ProxyInfo>(decode_response(std::move(sent->response)), read_proxy_info);
}

// --- sign-in ---

ApiResult<Json> ApiClient::login_otp(std::string identifier, bool force_resend_otp) {
    Json body{{"identifier", std::move(identifier)}, {"loginMethod", "otp"}};
    // The resend flag is added only when asked for, so the default body carries no such field.
    if (force_resend_otp) body["forceResendOtp"] = true;
    co_return co_await request(HttpMethod::Post, "/auth/login", {}, std::move(body), false);
}

ApiResult<Json> ApiClient::login_password(std::string identifier, std::string password,
                                          std::optional<std::string> totp_code) {
    Json body{{"identifier", std::move(identifier)}, {"password", std::move(password)}};
    if (totp_code) body["totpCode"] = std::move(*totp_code);
    co_return co_await request(HttpMethod::Post, "/auth/login", {}, std::move(body), false);
}

ApiResult<Json> ApiClient::verify_otp(std::string identifier, std::string code,
                                      std::optional<std::string> ref_code) {
    Json body{{"identifier", std::move(identifier)}, {"code", std::move(code)}};
    // An empty referral code is left out of the body, the same as a missing one.
    if (ref_code && !ref_code->empty()) body["refCode"] = std::move(*ref_code);
    co_return co_await request(HttpMethod::Post, "/auth/verify-otp", {}, std::move(body), false);
}

ApiResult<Json> ApiClient::register_account(std::string email, std::string password,
                                            std::optional<std::string> show_name,
                                            std::optional<std::string> ref_code) {
    Json body{{"email", std::move(email)}, {"password", std::move(password)}};
    if (show_name && !show_name->empty()) body["showName"] = std::move(*show_name);
    if (ref_code && !ref_code->empty()) body["refCode"] = std::move(*ref_code);
    co_return co_await request(HttpMethod::Post, "/auth/register", {}, std::move(body), false);
}

ApiResult<Json> ApiClient::forgot_password(std::string email) {
    Json body{{"email", std::move(email)}};
    co_return co_await request(HttpMethod::Post, "/auth/forgot-password", {}, std::move(body),
                               false);
}

ApiResult<Json> ApiClient::reset_password(std::string email, std::string otp_code,
                                          std::string new_password) {
    Json body{{"email", std::move(email)},
              {"otpCode", std::move(otp_code)},
              {"newPassword", std::move(new_password)}};
    co_return co_await request(HttpMethod::Post, "/auth/reset-password", {}, std::move(body),
                               false);
}

ApiResult<Json> ApiClient::activate_phone(std::string phone) {
    Json body{{"phone", std::move(phone)}};
    co_return co_await request(HttpMethod::Post, "/auth/activate-phone", {}, std::move(body), true);
}

ApiResult<Json> ApiClient::activate_phone_verify(std::string phone, std::string code) {
    Json body{{"phone", std::move(phone)}, {"code", std::move(code)}};
    co_return co_await request(HttpMethod::Post, "/auth/activate-phone/verify", {}, std::move(body),
                               true);
}

ApiResult<Json> ApiClient::google_desktop_exchange(std::string code, std::string verifier) {
    Json body{{"code", std::move(code)}, {"verifier", std::move(verifier)}};
    co_return co_await request(HttpMethod::Post, "/auth/google/desktop-exchange", {},
                               std::move(body), false);
}

// The key is used only for this one request and is neither held nor stored. No 401 handling
// applies.
ApiResult<UserInfo> ApiClient::user_for_api_key(std::string api_key) {
    http::Request request = base_request(HttpMethod::Get, url("/client/user/current"));
    request.headers.emplace_back("user-api-key", std::move(api_key));
    auto outcome = co_await transport_->perform(std::move(request));
    if (!outcome) {
        if (outcome.error().kind == http::TransportError::Kind::InvalidText)
            logs().warn("request refused before sending: {}", outcome.error().detail);
        co_return std::unexpected(ApiError::from_transport(outcome.error()));
    }
    co_return then_read<UserInfo>(decode_response(std::move(*outcome)), read_user_info);
}

// --- public IP ---

ApiResult<std::string> ApiClient::check_public_ip(std::string version,
                                                  std::optional<std::string> proxy) {
    // A proxy URL that cannot be normalised ends the check with a Parse error before any request
    // is made.
    std::optional<std::string> proxy_url;
    if (proxy) {
        auto normalized = http::normalize_proxy_url(*proxy);
        if (!normalized)
            co_return std::unexpected(ApiError(ApiErrorKind::Parse, normalized.error()));
        proxy_url = std::move(*normalized);
    }
    std::vector<std::string> sources;
    // The service's own check-ip endpoint is tried first, and only without a proxy.
    if (!proxy_url) sources.push_back(url("/dev/check-ip"));
    {
        std::lock_guard lk(echo_mutex_);
        for (const auto& s : echo_sources_) {
            std::string separator = s.find('?') == std::string::npos ? "?" : "&";
            sources.push_back(s + separator + "format=json");
        }
    }
    // last keeps the latest transport error. Failures after a response arrived (a body error, bad
    // JSON or no ip field) leave it as is, so when every source fails that way, the generic
    // IP-check error is returned.
    ApiError last(ApiErrorKind::Network, std::string(api_messages::kIpCheckFailed));
    for (const auto& source : sources) {
        http::Request request;
        request.method = "GET";
        request.url = source;
        request.user_agent = user_agent_for(version);
        request.total_timeout = kIpCheckTimeout;
        request.proxy = proxy_url;
        // Each source is asked over a new connection, through the proxy when one is given.
        request.fresh_connection = true;
        auto outcome = co_await transport_->perform(std::move(request));
        if (!outcome) {
            // Cancellation stops at once instead of trying the remaining sources.
            if (outcome.error().kind == http::TransportError::Kind::Cancelled)
                co_return std::unexpected(ApiError::from_transport(outcome.error()));
            last = ApiError::from_transport(outcome.error());
            continue;
        }
        if (outcome->body_error) continue;
        auto value = parse_json(outcome->body);
        if (!value || !value->is_object()) continue;
        // The first source whose JSON object has a string "ip" wins.
        if (auto ip = value->find("ip"); ip != value->end() && ip->is_string())
            co_return ip->get<std::string>();
    }
    co_return std::unexpected(last);
}

} // namespace qm
