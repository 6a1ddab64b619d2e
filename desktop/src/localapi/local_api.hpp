#pragma once
// The desktop's handle of the local API: the bearer token (kept in the keychain, cached for the
// server's guard), the server started and stopped to match the settings, and why the last start
// failed with a free port to suggest.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/async_mutex.hpp"
#include "commands/command.hpp"
#include "keystore/keystore.hpp"
#include "localapi/backend.hpp"
#include "localapi/port_rules.hpp"
#include "localapi/server.hpp"
#include "localapi/token_cache.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qm {

class AppState;
struct Settings;

inline constexpr std::uint16_t kDefaultApiPort = 21000;

struct LocalApiInfo {
    bool enabled = false;
    bool running = false;
    std::uint16_t port = kDefaultApiPort;
    std::uint16_t default_port = kDefaultApiPort;
    std::string base_url;
    std::string docs_url;
    std::string masked_token;
    bool allow_purchase = false;
    std::optional<std::string> error;
    std::optional<std::uint16_t> suggested_port; // null whenever `error` is

    // The ten members in their fixed order.
    OrderedJson serialize() const;
};

// The first of 20000, 19000, 18000, 17000, 23000, 24000, 15000, 12000, 9000, 8000, 20001..20099
// that is not `current`, passes localapi::validate_api_port and binds now with the server's own options.
std::optional<std::uint16_t> suggest_api_port(std::uint16_t current, std::uint16_t port_start);

// The user's message for a failed bind, with the advice to choose another port.
std::string bind_failure_message(std::uint16_t port, std::error_code error, std::optional<std::uint16_t> suggestion);

// Whether a stored value is a token this program made: "qml_" and 43 base64url characters.
bool is_api_token(std::string_view value);

// What a configure asks of the local API; an absent member leaves its setting as it is.
struct LocalApiPatch {
    std::optional<bool> enabled;
    std::optional<std::uint16_t> port;
    std::optional<bool> allow_purchase;
};

// Registered as the managed `api` of the commands.
class LocalApi final : public commands::LocalApiHandle {
public:
    using BackendFactory = std::function<std::shared_ptr<localapi::LocalApiBackend>(const std::shared_ptr<AppState>&)>;

    LocalApi(std::shared_ptr<SecretStore> store, boost::asio::any_io_executor executor, BackendFactory make_backend,
             localapi::ServerLimits limits = {}, std::chrono::milliseconds stop_wait = std::chrono::seconds(3));
    // Stops a running server (the exit path).
    ~LocalApi() override;
    LocalApi(const LocalApi&) = delete;
    LocalApi& operator=(const LocalApi&) = delete;

    // The current token, made and stored when there is none usable yet; made once, however many
    // callers ask together. May wait for the keychain's prompt: call it on the keychain pool.
    // Never logged.
    std::string token() override;
    // Caches a usable stored token, if there is one; makes and writes nothing. Start-up calls it
    // on the keychain pool, so that the token commands usually find the token cached.
    void load_token();
    // A new token, stored and in force from the next request; on a failed save the old one
    // stays and the store's error is returned.
    Result<void, KeystoreError> regenerate_token();
    // The token in force, read without waiting; empty before one is read or made.
    const std::shared_ptr<localapi::TokenCache>& token_cache() const { return cache_; }

    // Starts, stops or moves the server to match the settings; failures land in the last start
    // status, which each `apply` and `configure` sets afresh. Serialised with `configure`: one
    // runs after the other.
    boost::asio::awaitable<void> apply(std::shared_ptr<AppState> state);
    // Brings the server in line with the settings as `patch` would make them, then saves them.
    // The switch and the port are saved only when the server runs as they ask (or is off as they
    // ask): a port that cannot listen is never saved, and the server that ran keeps serving on
    // its port. The purchase permission is saved whatever the server does.
    boost::asio::awaitable<void> configure(std::shared_ptr<AppState> state, LocalApiPatch patch);
    boost::asio::awaitable<LocalApiInfo> info(std::shared_ptr<AppState> state);

    // Stops the server at once without waiting (the exit path).
    void stop();

private:
    struct StartStatus {
        std::optional<std::string> error;
        std::optional<std::uint16_t> suggested_port;
    };

    // The stored token when it is one this program made.
    std::optional<std::string> stored_token();
    // Under the server lock: moves the server to match `wanted`. A new port is listening before
    // the old one closes; when it cannot listen, the old server keeps running. Whether the server
    // now does what `wanted` asks.
    boost::asio::awaitable<bool> align(const std::shared_ptr<AppState>& state, const Settings& wanted);
    // Stops a server, waiting for its requests a while before ending them.
    boost::asio::awaitable<void> retire(localapi::ServerHandle& server);

    std::shared_ptr<SecretStore> store_;
    boost::asio::any_io_executor executor_;
    BackendFactory make_backend_;
    localapi::ServerLimits limits_;
    std::chrono::milliseconds stop_wait_;
    std::shared_ptr<localapi::TokenCache> cache_ = std::make_shared<localapi::TokenCache>();
    // Held across the keychain's read and write of the token, so that one token is in force and
    // stored; never by a reader of the cache.
    std::mutex token_mutex_;
    AsyncMutex server_lock_;
    std::mutex server_mutex_; // guards `server_` itself, for `info` and `stop`
    std::optional<localapi::ServerHandle> server_;
    std::mutex status_mutex_;
    StartStatus status_;
};

// The start-up routine's task when the API is enabled: one apply.
boost::asio::awaitable<void> local_api_startup_task(std::shared_ptr<LocalApi> api, std::shared_ptr<AppState> state);

} // namespace qm
