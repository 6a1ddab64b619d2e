// The sign-in screens' commands: reading the arguments, then the flows of sign_in.hpp and
// google_sign_in.hpp.
#include "app/window_ops.hpp"
#include "commands/bodies.hpp"
#include "commands/google_sign_in.hpp"
#include "commands/main_thread.hpp"
#include "commands/outcome.hpp"
#include "commands/sign_in.hpp"
#include "platform/url_opener.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::commands {

// Declares `name` as the read's Result, and on failure makes the enclosing command coroutine
// return bridge_error with that error. Arguments after the first bad one are never read, and
// callers dereference `name` afterwards.
#define QM_READ(name, expression)                                                                  \
    auto name = (expression);                                                                      \
    if (!name) co_return bridge_error(std::move(name.error()))

boost::asio::awaitable<Outcome> auth_login_phone(Call call) {
    QM_READ(phone, call.args.text("phone"));
    // forceResend is required: a missing or non-boolean value ends the command here, before any
    // request.
    QM_READ(resend, call.args.boolean("forceResend"));
    co_return to_outcome(co_await login_phone(*call.state, std::move(*phone), *resend));
}

boost::asio::awaitable<Outcome> auth_login_password(Call call) {
    QM_READ(identifier, call.args.text("identifier"));
    QM_READ(password, call.args.text("password"));
    // The optional read already yields a std::optional, which is passed straight through as
    // login_password's totp.
    QM_READ(totp, call.args.optional_text("totp"));
    co_return to_outcome(co_await login_password(*call.state, std::move(*identifier),
                                                 std::move(*password), std::move(*totp)));
}

boost::asio::awaitable<Outcome> auth_verify_otp(Call call) {
    QM_READ(identifier, call.args.text("identifier"));
    QM_READ(code, call.args.text("code"));
    QM_READ(ref_code, call.args.optional_text("refCode"));
    co_return to_outcome(co_await verify_otp(*call.state, std::move(*identifier), std::move(*code),
                                             std::move(*ref_code)));
}

boost::asio::awaitable<Outcome> auth_register(Call call) {
    QM_READ(email, call.args.text("email"));
    QM_READ(password, call.args.text("password"));
    QM_READ(show_name, call.args.optional_text("showName"));
    QM_READ(ref_code, call.args.optional_text("refCode"));
    co_return to_outcome(co_await register_account(*call.state, std::move(*email),
                                                   std::move(*password), std::move(*show_name),
                                                   std::move(*ref_code)));
}

boost::asio::awaitable<Outcome> auth_forgot_password(Call call) {
    QM_READ(email, call.args.text("email"));
    co_return to_outcome(co_await forgot_password(*call.state, std::move(*email)));
}

boost::asio::awaitable<Outcome> auth_reset_password(Call call) {
    QM_READ(email, call.args.text("email"));
    QM_READ(otp, call.args.text("otp"));
    QM_READ(new_password, call.args.text("newPassword"));
    co_return to_outcome(co_await reset_password(*call.state, std::move(*email), std::move(*otp),
                                                 std::move(*new_password)));
}

boost::asio::awaitable<Outcome> activate_phone(Call call) {
    QM_READ(phone, call.args.text("phone"));
    co_return to_outcome(co_await activate_phone(*call.state, std::move(*phone)));
}

boost::asio::awaitable<Outcome> activate_phone_verify(Call call) {
    QM_READ(phone, call.args.text("phone"));
    QM_READ(code, call.args.text("code"));
    co_return to_outcome(
        co_await activate_phone_verify(*call.state, std::move(*phone), std::move(*code)));
}

boost::asio::awaitable<Outcome> auth_api_key(Call call) {
    QM_READ(key, call.args.text("apiKey"));
    co_return to_outcome(co_await sign_in_with_api_key(*call.state, std::move(*key)));
}

boost::asio::awaitable<Outcome> auth_google(Call call) {
    // The services handle is copied into the hooks, so they do not refer back to `call`.
    auto services = call.services;
    GoogleSignInHooks hooks;
    // The opener lives on the main thread; this task waits for its answer there.
    hooks.open_browser =
        [services](std::string address) -> boost::asio::awaitable<Result<void, std::string>> {
        // The open call is wrapped in a std::function for on_main_thread, and the address is
        // captured by copy so it outlives this frame.
        std::function<Result<void, std::string>()> open = [services, address] {
            return services->opener->open(address);
        };
        auto opened = co_await on_main_thread(*services->shell, std::move(open));
        // An empty result means no answer came back from the main thread; it becomes a fixed error
        // text. Otherwise the opener's own result, success or failure, is returned.
        if (!opened) co_return unexpected(std::string("cửa sổ đã đóng"));
        co_return std::move(*opened);
    };
    hooks.show_main_window = [services] {
        // Posts the window work to the shell's thread and returns without waiting for it.
        services->shell->dispatch([shell = services->shell] { app::show_main_window(*shell); });
    };
    co_return to_outcome(co_await google_sign_in(*call.state, std::move(hooks)));
}

// Not a coroutine: the cancel runs synchronously on the calling thread, and the command answers
// JSON null.
Outcome auth_cancel_google(Call& call) {
    cancel_google_sign_in(*call.state);
    return OrderedJson(nullptr);
}

#undef QM_READ

} // namespace qm::commands
