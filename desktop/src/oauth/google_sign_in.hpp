#pragma once
// Google sign-in through the system browser: a loopback listener for the redirect, a PKCE
// challenge in the browser address and its verifier in the code exchange.
#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_client.hpp"
#include "oauth/cancel_signal.hpp"
#include "oauth/loopback_listener.hpp"
#include "util/result.hpp"

namespace qm::oauth {

namespace oauth_messages {
inline constexpr std::string_view kCancelled = "Đã huỷ đăng nhập Google.";
inline constexpr std::string_view kTimedOut = "Hết thời gian chờ đăng nhập Google.";
inline constexpr std::string_view kBrowserFailed = "Không mở được trình duyệt: ";
} // namespace oauth_messages

struct SignInLimits {
    // How long the browser has to come back, from the moment it was opened.
    std::chrono::steady_clock::duration wait = std::chrono::seconds(300);
    // How long one connection to the listener has to bring its request line.
    std::chrono::steady_clock::duration read = std::chrono::seconds(10);
};

// Opens an address in the user's browser; the error is the opener's text.
using BrowserOpener =
    std::function<boost::asio::awaitable<Result<void, std::string>>(std::string address)>;

// A code the service exchanged: its sign-in reply, tokens included, and the browser, which
// waits for the page that tells whether the sign-in went through.
struct ExchangedCode {
    Json reply;
    PendingCallback browser;
};

// Opens the browser at the service's Google page for `tenant`, waits for the redirect (or the
// cancel signal, or the time limit) and exchanges the code, which the cancel signal ends too.
// Every way but the exchanged code has told the browser already; the listener is closed on
// every way out.
boost::asio::awaitable<Result<ExchangedCode, ApiError>>
run_loopback_sign_in(ApiClient& api, std::string tenant, CancelReceiver cancel,
                     BrowserOpener open_browser, SignInLimits limits = {});

// What a cancelled sign-in ends with.
ApiError cancelled_sign_in();

} // namespace qm::oauth
