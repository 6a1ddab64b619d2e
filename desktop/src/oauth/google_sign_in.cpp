#include "oauth/google_sign_in.hpp"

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

// Runs on one strand: the race below cancels the losers from the winner's completion, and
// Asio's per-operation cancellation must not cross threads.
asio::awaitable<Result<Json, ApiError>> sign_in_on_strand(ApiClient& api, std::string tenant,
                                                          CancelReceiver cancel,
                                                          BrowserOpener open_browser,
                                                          SignInLimits limits) {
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
    auto first = co_await (cancel.wait() || listener->next_code(limits.read) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    listener->close();
    if (first.index() == 0)
        co_return unexpected(ApiError(ApiErrorKind::Http, std::string(oauth_messages::kCancelled)));
    if (first.index() == 2) co_return unexpected(network(std::string(oauth_messages::kTimedOut)));
    auto callback = std::move(std::get<1>(first));
    if (!callback) co_return unexpected(std::move(callback.error()));
    auto reply = co_await api.google_desktop_exchange(callback->code(), verifier);
    // Only now does the browser hear how it went: a code the service refused is no success.
    co_await callback->answer(reply.has_value());
    co_return reply;
}

} // namespace

asio::awaitable<Result<Json, ApiError>> run_loopback_sign_in(ApiClient& api, std::string tenant,
                                                             CancelReceiver cancel,
                                                             BrowserOpener open_browser,
                                                             SignInLimits limits) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand,
                                      sign_in_on_strand(api, std::move(tenant), std::move(cancel),
                                                        std::move(open_browser), limits),
                                      asio::use_awaitable);
}

} // namespace qm::oauth
