/*
 * Runs Google sign-in as one coroutine moved onto its own strand. It opens the loopback listener,
 * sends the browser to an address carrying the PKCE challenge, then races the cancel signal, the
 * listener's next callback and a deadline timer. A callback with a code is then raced against the
 * cancel signal during the exchange with the service, and the verifier never leaves this side. On
 * a cancel or a failed exchange, the waiting browser gets the failure page before the error
 * returns. On success, the browser's connection goes back with the reply, so the caller answers it
 * later.
 */
#include "oauth/google_sign_in.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "oauth/browser_address.hpp"
#include "oauth/loopback_listener.hpp"
#include "oauth/pkce.hpp"

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::oauth {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("oauth");
    return logger;
}

ApiError network(std::string message) {
    return ApiError(ApiErrorKind::Network, std::move(message));
}

// Runs on one strand: the races below cancel the losers from the winner's completion, and
// Asio's per-operation cancellation must not cross threads.
asio::awaitable<Result<ExchangedCode, ApiError>>
sign_in_on_strand(ApiClient& api, std::string tenant, CancelReceiver cancel,
                  BrowserOpener open_browser, SignInLimits limits) {
    // This executor is the strand made by run_loopback_sign_in, so the listener, the timer and
    // every raced operation share it.
    const auto executor = co_await asio::this_coro::executor;
    auto listener = LoopbackListener::open(executor);
    if (!listener) co_return unexpected(network(listener.error()));

    const std::string verifier = make_verifier();
    auto address = google_browser_address(api.url("/auth/google"), tenant, listener->port(),
                                          challenge_for(verifier));
    if (!address)
        co_return unexpected(
            network(std::string(oauth_messages::kBrowserFailed) + address.error()));
    if (auto opened = co_await open_browser(std::move(*address)); !opened)
        co_return unexpected(network(std::string(oauth_messages::kBrowserFailed) + opened.error()));
    logs().info("google sign-in started on loopback port {}", listener->port());

    asio::steady_timer deadline(executor, limits.wait);
    // With awaitable_operators, `||` completes with a variant indexed in operand order: 0 is the
    // cancel, 1 the listener's result and 2 the timer. The two losers are cancelled once one
    // finishes.
    auto first = co_await (cancel.wait() || listener->next_code(limits.read) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Closed on every outcome of the race, so no further connection is accepted; a callback
    // already taken keeps its own socket.
    listener->close();
    if (first.index() == 0) co_return unexpected(cancelled_sign_in());
    if (first.index() == 2) co_return unexpected(network(std::string(oauth_messages::kTimedOut)));
    auto callback = std::move(std::get<1>(first));
    // A listener error has already sent the browser its failure page inside next_code.
    if (!callback) co_return unexpected(std::move(callback.error()));
    // The exchange ends at a cancel too: an answer that would come later is never read.
    auto exchanged =
        co_await (cancel.wait() || api.google_desktop_exchange(callback->code(), verifier));
    // The browser is still waiting on its connection, so it gets the failure page before the
    // cancel is reported.
    if (exchanged.index() == 0) {
        co_await callback->answer(false);
        co_return unexpected(cancelled_sign_in());
    }
    auto reply = std::move(std::get<1>(exchanged));
    if (!reply) {
        co_await callback->answer(false);
        co_return unexpected(std::move(reply.error()));
    }
    // The browser is left waiting here; the caller answers it through ExchangedCode::browser.
    co_return ExchangedCode{std::move(*reply), std::move(*callback)};
}

// co_spawn needs a result it can make empty, which a browser's connection is not.
asio::awaitable<std::optional<Result<ExchangedCode, ApiError>>>
sign_in_spawned(ApiClient& api, std::string tenant, CancelReceiver cancel,
                BrowserOpener open_browser, SignInLimits limits) {
    co_return co_await sign_in_on_strand(api, std::move(tenant), std::move(cancel),
                                         std::move(open_browser), limits);
}

} // namespace

ApiError cancelled_sign_in() {
    return ApiError(ApiErrorKind::Http, std::string(oauth_messages::kCancelled));
}

asio::awaitable<Result<ExchangedCode, ApiError>>
run_loopback_sign_in(ApiClient& api, std::string tenant, CancelReceiver cancel,
                     BrowserOpener open_browser, SignInLimits limits) {
    // A fresh strand over the caller's executor serializes all the racing inside, even on a
    // multi-threaded pool.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto outcome = co_await asio::co_spawn(
        strand,
        sign_in_spawned(api, std::move(tenant), std::move(cancel), std::move(open_browser), limits),
        asio::use_awaitable);
    // sign_in_spawned always co_returns a value, so the optional is engaged whenever this line is
    // reached.
    co_return std::move(*outcome);
}

} // namespace qm::oauth
