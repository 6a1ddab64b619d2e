#include "commands/google_sign_in.hpp"

#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "api/api_client.hpp"
#include "oauth/browser_address.hpp"
#include "oauth/cancel_signal.hpp"
#include "state/app_state.hpp"

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::commands {

namespace {

// What the cancel slot holds for a pending sign-in: calling it cancels that sign-in. The ticket
// lets a sign-in's clean-up tell its own entry from a newer sign-in's.
struct PendingSignIn {
    std::uint64_t ticket;
    oauth::CancelSender sender;
    void operator()() const { sender.send(); }
};

std::uint64_t next_ticket() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// Takes the sign-in's own entry out of the slot and drops it unsent; a newer sign-in's stays.
void leave_slot(AppState& state, std::uint64_t ticket) {
    std::function<void()> own;
    {
        auto slot = state.lock_google_cancel();
        const auto* pending = slot->target<PendingSignIn>();
        if (pending && pending->ticket == ticket) own = std::exchange(*slot, nullptr);
    }
}

} // namespace

SignInResult google_sign_in(AppState& state, GoogleSignInHooks hooks) {
    const std::uint64_t ticket = next_ticket();
    auto [sender, receiver] = oauth::make_cancel_signal(co_await boost::asio::this_coro::executor);
    std::function<void()> earlier;
    {
        auto slot = state.lock_google_cancel();
        earlier = std::exchange(*slot, PendingSignIn{ticket, std::move(sender)});
    }
    if (earlier) earlier();
    earlier = nullptr;

    auto exchanged = co_await oauth::run_loopback_sign_in(
        *state.api, oauth::tenant_for_api_base(state.api->base_url()), receiver,
        std::move(hooks.open_browser), hooks.limits);
    if (hooks.show_main_window) hooks.show_main_window();
    if (!exchanged) {
        leave_slot(state, ticket);
        co_return unexpected(AppError::from(exchanged.error()));
    }

    // "Hủy" counts until the session is about to be stored; one that comes during the write
    // finds the sign-in done.
    auto called_off = [receiver]() mutable -> std::optional<AppError> {
        if (receiver.settle()) return std::nullopt;
        return AppError::from(oauth::cancelled_sign_in());
    };
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    auto split = session_from_login_response(std::move(exchanged->reply));
    auto outcome = co_await complete_sign_in(state, std::move(split), std::move(called_off));
    // The browser hears of success only once the session is held here.
    co_await exchanged->browser.answer(outcome && outcome->value("loggedIn", false));
    leave_slot(state, ticket);
    co_return outcome;
}

void cancel_google_sign_in(AppState& state) {
    std::function<void()> pending;
    {
        auto slot = state.lock_google_cancel();
        pending = std::exchange(*slot, nullptr);
    }
    if (pending) pending();
}

} // namespace qm::commands
