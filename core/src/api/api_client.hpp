#pragma once
// The client of the service's web API: base URL, credentials (a session or a user API key)
// kept in the credential store, GET retries, one session renewal at a time, and the calls.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_error.hpp"
#include "api/async_mutex.hpp"
#include "api/records.hpp"
#include "api/session_events.hpp"
#include "http/http_types.hpp"
#include "keystore/keystore.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qm {
namespace http {
class HttpTransport;
}

enum class HttpMethod { Get, Post, Patch, Put, Delete };
std::string_view http_method_name(HttpMethod method);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

template <class T> using ApiResult = boost::asio::awaitable<Result<T, ApiError>>;

struct SentResponse {
    http::Response response;
    std::optional<std::string> token_used;             // the access token sent, if a session's
    std::optional<StoredCredentials> credentials_used; // what was sent, when the call needed login
    std::uint64_t sign_in = 0;                         // the sign-in those credentials were of
};

// "QuillmarkDesktop/<version> (<platform>)"
std::string user_agent_for(std::string_view version);

// The API base: QUILLMARK_API_BASE when set to a non-empty text, else the settings' value.
std::string choose_api_base(const char* env_value, std::string_view settings_base);

// The public IP echo services named in QUILLMARK_IP_ECHO_URLS (separated by spaces or commas),
// for a run against a fake service whose upstreams reach no outside host; none when unset.
std::vector<std::string> ip_echo_sources_from(const char* env_value);

// Splits a sign-in reply: the session it carries (when both tokens are strings) and the reply
// without its "accessToken", "refreshToken" and "apiKey" members.
std::pair<std::optional<StoredCredentials>, Json> session_from_login_response(Json reply);

class ApiClient : public std::enable_shared_from_this<ApiClient> {
public:
    static Result<std::shared_ptr<ApiClient>, ApiError>
    create(std::string base_url, std::shared_ptr<CredentialStore> store, std::string version);
    // With what the caller has just read from `store`: the start-up reads the keychain on
    // another thread, and the main thread then need not read it again.
    static Result<std::shared_ptr<ApiClient>, ApiError>
    create(std::string base_url, std::shared_ptr<CredentialStore> store, std::string version,
           std::optional<StoredCredentials> stored);
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    std::string base_url() const;
    std::string url(std::string_view path) const;
    const std::string& version() const { return version_; }

    bool is_logged_in() const;
    // Which sign-in holds the credentials: each sign-in, sign-out and expiry makes a new one, and
    // a renewal of the same session's tokens keeps it.
    std::uint64_t sign_in() const;
    // The service's own id of the user the held credentials are of: learned from this
    // sign-in's answer to the current user, and asked for when not known yet. Two sign-ins are
    // of one account when their ids are the same, whatever their credentials.
    ApiResult<std::int64_t> account_id();
    // "session", "apiKey", or none when signed out.
    std::optional<std::string> login_kind() const;
    Result<void, ApiError> set_credentials(StoredCredentials credentials);
    // Signed out at once; the keychain's delete follows on the keychain executor, where a locked
    // keyring may keep it waiting for the person. When nothing is held (the session expired), the
    // keychain is left to the expiry's own clear.
    void clear_credentials();
    void expire_session();
    std::shared_ptr<SessionEventReceiver> session_events();

    // One attempt, no retry, no renewal.
    ApiResult<SentResponse> send(HttpMethod method, std::string path, QueryPairs query,
                                 std::optional<Json> body, bool needs_login);
    // Retries GETs that found no server, renews the session on 401, decodes the reply. Anything
    // but a read is sent again only under the sign-in it was first sent under; with `under`, it
    // is sent at all only under that one.
    ApiResult<Json> request(HttpMethod method, std::string path, QueryPairs query,
                            std::optional<Json> body, bool needs_login,
                            std::optional<std::uint64_t> under = std::nullopt);

    // Account data.
    ApiResult<UserInfo> current_user();
    ApiResult<std::vector<KeyItem>> key_list();
    ApiResult<std::vector<PricingItem>> pricing();
    ApiResult<std::vector<PricingItem>> key_pricing();
    ApiResult<std::vector<Province>> provinces();
    ApiResult<BankInfo> bank_info();
    ApiResult<DepositPage> deposits(std::uint32_t page, std::uint32_t limit);
    ApiResult<Json> redeem_gift_code(std::string code);

    // Keys.
    // `under`: the sign-in the charge is for; under another one it is not sent ("notLoggedIn").
    ApiResult<Json> buy_key(std::string key_type, std::uint32_t quantity, std::uint32_t duration,
                            std::optional<std::uint64_t> under = std::nullopt);
    ApiResult<Json> renew_key(std::string proxy_key, std::uint32_t duration,
                              std::optional<std::uint64_t> under = std::nullopt);
    ApiResult<Json> update_note(std::string proxy_key, std::string note);
    ApiResult<ProxyInfo> current_proxy(std::string proxy_key);
    // One attempt: for reads that are asked again at a pace of their own.
    ApiResult<ProxyInfo> current_proxy_once(std::string proxy_key);
    // Sent once, without retry or renewal: a change of IP must not be repeated by accident.
    ApiResult<ProxyInfo> available_proxy(std::string proxy_key,
                                         std::optional<std::int64_t> province_id);

    // Sign-in. Replies are returned whole; split them with session_from_login_response.
    ApiResult<Json> login_otp(std::string identifier, bool force_resend_otp);
    ApiResult<Json> login_password(std::string identifier, std::string password,
                                   std::optional<std::string> totp_code);
    ApiResult<Json> verify_otp(std::string identifier, std::string code,
                               std::optional<std::string> ref_code);
    ApiResult<Json> register_account(std::string email, std::string password,
                                     std::optional<std::string> show_name,
                                     std::optional<std::string> ref_code);
    ApiResult<Json> forgot_password(std::string email);
    ApiResult<Json> reset_password(std::string email, std::string otp_code,
                                   std::string new_password);
    ApiResult<Json> activate_phone(std::string phone);
    ApiResult<Json> activate_phone_verify(std::string phone, std::string code);
    ApiResult<Json> google_desktop_exchange(std::string code, std::string verifier);
    // The user of a candidate API key, asked once with that key and nothing else.
    ApiResult<UserInfo> user_for_api_key(std::string api_key);

    // The public address seen from outside, directly or through `proxy`.
    ApiResult<std::string> check_public_ip(std::string version, std::optional<std::string> proxy);

    // Public echo services asked after the service's own (each asked with "format=json").
    void set_ip_echo_sources(std::vector<std::string> urls);
    void set_retry_delay(std::chrono::milliseconds delay) { retry_delay_ = delay; }
    // Where a renewal's or an expiry's keychain call runs, after what it changed is already held:
    // a locked keyring keeps it waiting for the person, which neither a task thread nor another
    // call may. Unset, it runs where the request runs, before the request goes on.
    void set_keychain_executor(boost::asio::any_io_executor executor);

private:
    ApiClient(std::shared_ptr<http::HttpTransport> transport, std::string base,
              std::shared_ptr<CredentialStore> store, std::string version);

    std::optional<StoredCredentials> held() const;
    // `send`, refused as signed out unless the credentials held are of sign-in `only_sign_in`.
    // `acts`: a GET that changes something at the service, sent as every other method is.
    ApiResult<SentResponse> send_under(HttpMethod method, std::string path, QueryPairs query,
                                       std::optional<Json> body, bool needs_login,
                                       std::optional<std::uint64_t> only_sign_in,
                                       bool acts = false);
    http::Request base_request(HttpMethod method, std::string url) const;
    // Signs out only when `used` is still what is held, so newer credentials survive.
    bool expire_if_held(const StoredCredentials& used);
    // Takes `id` as the user of sign-in `under`, unless another sign-in came since.
    bool remember_account(std::uint64_t under, std::int64_t id);
    ApiResult<void> renew_session(const std::string& token_used);
    Result<void, ApiError> finish_renewal(http::Response outcome, StoredCredentials current);
    // Holds `renewed` where `current` is still held; false when it is not.
    bool hold_renewed(const std::optional<StoredCredentials>& current,
                      StoredCredentials::Session renewed);
    // Brings the store in step with what is held, unless the held credentials changed again
    // after `generation`: whoever changed them stores their own.
    // `signed_out`: the person's own sign-out, rather than an expiry.
    void store_later(std::uint64_t generation, bool signed_out = false);
    void store_held(std::uint64_t generation, bool signed_out);

    std::shared_ptr<http::HttpTransport> transport_;
    std::shared_ptr<CredentialStore> store_;
    std::string version_;
    std::string user_agent_;

    mutable std::shared_mutex credentials_mutex_;
    std::optional<StoredCredentials> credentials_;
    std::uint64_t generation_ = 0; // each change of credentials_ counts one
    std::uint64_t sign_in_ = 0;    // each change but a renewal counts one
    std::optional<std::int64_t> account_; // the user of sign-in sign_in_, once known
    std::mutex store_mutex_;       // one store call at a time, in the order of the changes
    std::optional<boost::asio::any_io_executor> keychain_;

    mutable std::shared_mutex base_mutex_;
    std::string base_;

    AsyncMutex refresh_lock_;
    SessionEvents session_events_;
    std::chrono::milliseconds retry_delay_{600};

    mutable std::mutex echo_mutex_;
    std::vector<std::string> echo_sources_;
};

} // namespace qm
