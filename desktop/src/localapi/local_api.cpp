#include "localapi/local_api.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>

#include "localapi/localapi_log.hpp"
#include <fmt/format.h>

#include "localapi/records.hpp"
#include "redact/redact.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"

namespace qm {

namespace {

constexpr std::array<std::uint16_t, 10> kSuggestions{20000, 19000, 18000, 17000, 23000,
                                                     24000, 15000, 12000, 9000,  8000};

} // namespace

OrderedJson LocalApiInfo::serialize() const {
    OrderedJson out = OrderedJson::object();
    out["enabled"] = enabled;
    out["running"] = running;
    out["port"] = port;
    out["defaultPort"] = default_port;
    out["baseUrl"] = base_url;
    out["docsUrl"] = docs_url;
    out["maskedToken"] = masked_token;
    out["allowPurchase"] = allow_purchase;
    out["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
    out["suggestedPort"] =
        error && suggested_port ? OrderedJson(*suggested_port) : OrderedJson(nullptr);
    return out;
}

std::optional<std::uint16_t> suggest_api_port(std::uint16_t current, std::uint16_t port_start) {
    auto usable = [&](std::uint16_t port) {
        return port != current && !localapi::validate_api_port(port, port_start) &&
               localapi::can_listen_on(port);
    };
    for (auto port : kSuggestions)
        if (usable(port)) return port;
    for (std::uint16_t port = 20001; port <= 20099; ++port)
        if (usable(port)) return port;
    return std::nullopt;
}

std::string bind_failure_message(std::uint16_t port, std::error_code error,
                                 std::optional<std::uint16_t> suggestion) {
    std::string base;
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        base = fmt::format("{} không cho mở cổng {}.", QM_PLATFORM_NAME, port);
    else if (error == std::errc::address_in_use)
        base = fmt::format("Cổng {} đang bị ứng dụng khác dùng.", port);
    else
        base = fmt::format("Không mở được cổng {} ({}).", port, error.message());
    if (suggestion) return fmt::format("{} Hãy chọn cổng khác, ví dụ {}.", base, *suggestion);
    return base + " Hãy chọn cổng khác.";
}

bool is_api_token(std::string_view value) {
    if (value.size() != 47 || !value.starts_with("qml_")) return false;
    for (char c : value.substr(4)) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

LocalApi::LocalApi(std::shared_ptr<SecretStore> store, boost::asio::any_io_executor executor,
                   BackendFactory make_backend, localapi::ServerLimits limits,
                   std::chrono::milliseconds stop_wait)
    : store_(std::move(store))
    , executor_(std::move(executor))
    , make_backend_(std::move(make_backend))
    , limits_(limits)
    , stop_wait_(stop_wait) {}

LocalApi::~LocalApi() {
    stop();
}

void LocalApi::stop() {
    std::optional<localapi::ServerHandle> server;
    {
        std::lock_guard lock(server_mutex_);
        server.swap(server_);
    }
    if (server) server->stop();
}

std::optional<std::string> LocalApi::stored_token() {
    auto stored = store_->get();
    // Only a token this program made is kept: an empty or damaged entry must not become the
    // password.
    if (stored && *stored && is_api_token(**stored)) return std::move(**stored);
    return std::nullopt;
}

void LocalApi::load_token() {
    std::lock_guard lock(token_mutex_);
    if (!cache_->get().empty()) return;
    if (auto stored = stored_token()) cache_->set(std::move(*stored));
}

std::string LocalApi::token() {
    if (std::string cached = cache_->get(); !cached.empty()) return cached;
    // One caller reads or makes it, for as long as a keychain prompt takes; the others then find
    // it cached, so that no second token replaces the stored one behind the one in force.
    std::lock_guard lock(token_mutex_);
    if (std::string cached = cache_->get(); !cached.empty()) return cached;
    std::string token;
    if (auto stored = stored_token()) {
        token = std::move(*stored);
    } else {
        token = generate_api_token();
        if (auto saved = store_->set(token); !saved)
            localapi_log().warn("saving local API token failed: {}", saved.error().display());
    }
    cache_->set(token);
    return token;
}

Result<void, KeystoreError> LocalApi::regenerate_token() {
    std::lock_guard lock(token_mutex_);
    std::string token = generate_api_token();
    if (auto saved = store_->replace(token); !saved) {
        localapi_log().warn("new local API token not stored, the old one stays in force: {}",
                            saved.error().display());
        return unexpected(saved.error());
    }
    cache_->set(std::move(token));
    localapi_log().info("local api token regenerated");
    return {};
}

boost::asio::awaitable<void> LocalApi::apply(std::shared_ptr<AppState> state) {
    auto guard = co_await server_lock_.lock();
    // Read once the server is ours: a copy taken while an earlier apply still ran could be older
    // than the one a later configure saved, and would move the server back.
    (void)co_await align(state, state->settings());
}

boost::asio::awaitable<void> LocalApi::configure(std::shared_ptr<AppState> state, LocalApiPatch patch) {
    auto guard = co_await server_lock_.lock();
    if (patch.allow_purchase) {
        // In force at once: the running server reads it with each request.
        state->lock_settings()->local_api_allow_purchase = *patch.allow_purchase;
    }
    Settings wanted = state->settings();
    if (patch.enabled) wanted.local_api_enabled = *patch.enabled;
    if (patch.port) wanted.local_api_port = *patch.port;
    const bool in_force = co_await align(state, wanted);
    auto settings = state->lock_settings();
    if (in_force) {
        settings->local_api_enabled = wanted.local_api_enabled;
        settings->local_api_port = wanted.local_api_port;
    }
    state->save_settings(*settings);
}

boost::asio::awaitable<bool> LocalApi::align(const std::shared_ptr<AppState>& state, const Settings& wanted) {
    {
        // The status tells how this alignment went: a refusal from before answered the change
        // that asked for it, and is not told again beside the API as this one leaves it.
        std::lock_guard lock(status_mutex_);
        status_ = {};
    }
    std::optional<std::uint16_t> running_port;
    {
        std::lock_guard lock(server_mutex_);
        if (server_) running_port = server_->port();
    }
    if (wanted.local_api_enabled && running_port == wanted.local_api_port) co_return true;
    if (!wanted.local_api_enabled && !running_port) co_return true;
    if (!wanted.local_api_enabled) {
        std::optional<localapi::ServerHandle> running;
        {
            std::lock_guard lock(server_mutex_);
            running.swap(server_);
        }
        if (running) co_await retire(*running);
        co_return true;
    }

    const std::uint16_t port = wanted.local_api_port;
    if (auto refusal = localapi::validate_api_port(port, wanted.port_start)) {
        auto suggestion = suggest_api_port(port, wanted.port_start);
        std::lock_guard lock(status_mutex_);
        status_ = {std::move(refusal), suggestion};
        co_return false;
    }
    // A token made here is written to the keychain, whose prompt may wait for the person.
    auto ensure_token = [this] { (void)token(); };
    (void)co_await state->runtime().run_keychain(std::move(ensure_token));
    auto started = localapi::start_server(executor_, make_backend_(state), cache_, port, limits_);
    if (!started) {
        localapi_log().warn("local api could not listen on {}: {}", port, started.error().message());
        auto suggestion = suggest_api_port(port, wanted.port_start);
        std::lock_guard lock(status_mutex_);
        status_ = {bind_failure_message(port, started.error(), suggestion), suggestion};
        co_return false;
    }
    std::optional<localapi::ServerHandle> previous;
    {
        std::lock_guard lock(server_mutex_);
        previous.swap(server_);
        server_.emplace(std::move(*started));
    }
    if (previous) co_await retire(*previous);
    co_return true;
}

boost::asio::awaitable<void> LocalApi::retire(localapi::ServerHandle& server) {
    server.stop();
    // Awaited apart from the test: g++ 12 built this coroutine with the await inside the `if`
    // into one that traps.
    const bool ended = co_await server.async_wait_ended(stop_wait_);
    if (!ended) {
        server.abort();
        co_await server.async_wait_ended(stop_wait_);
    }
    localapi_log().info("local api stopped");
}

boost::asio::awaitable<LocalApiInfo> LocalApi::info(std::shared_ptr<AppState> state) {
    const Settings settings = state->settings();
    std::optional<std::uint16_t> running_port;
    {
        auto guard = co_await server_lock_.lock();
        std::lock_guard lock(server_mutex_);
        if (server_) running_port = server_->port();
    }
    LocalApiInfo info;
    info.enabled = settings.local_api_enabled;
    info.running = running_port.has_value();
    info.port = settings.local_api_port;
    info.base_url =
        fmt::format("http://127.0.0.1:{}", running_port.value_or(settings.local_api_port));
    info.docs_url = info.base_url + "/docs";
    {
        std::lock_guard lock(status_mutex_);
        info.error = status_.error;
        info.suggested_port = status_.error ? status_.suggested_port : std::nullopt;
    }
    auto masked = [this] { return mask(token()); };
    auto read = co_await state->runtime().run_keychain(std::move(masked));
    // Not token() here: on a task thread it could wait behind a keychain prompt.
    info.masked_token = read ? std::move(*read) : mask(cache_->get());
    info.allow_purchase = settings.local_api_allow_purchase;
    co_return info;
}

boost::asio::awaitable<void> local_api_startup_task(std::shared_ptr<LocalApi> api,
                                                    std::shared_ptr<AppState> state) {
    co_await api->apply(std::move(state));
}

} // namespace qm
