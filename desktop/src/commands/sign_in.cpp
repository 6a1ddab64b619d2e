/*
 * Runs the sign-in flows as Asio coroutines. Each flow trims its text inputs, awaits one request
 * on state.api, and then either converts the reply as it is (as_it_came) or passes it through
 * completed. completed splits the session out of the reply and finishes on the keychain pool
 * through complete_sign_in and finish_sign_in. finish_sign_in stores the credentials, emits the
 * session change and stamps "loggedIn" onto the reply. The API-key flow checks the key with the
 * service first and then stores it through the same keychain pool.
 */
#include "commands/sign_in.hpp"

#include "api/api_client.hpp"
#include "keystore/keystore.hpp"
#include "logging/logging.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"
#include "util/utf8.hpp"

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::commands {

namespace {

spdlog::logger& logs() {
    // The logger is looked up once, on the first call, and kept in a function-local static.
    static spdlog::logger& logger = qm::logger("commands");
    return logger;
}

std::string trimmed(const std::string& text) {
    return std::string(utf8_trim(text));
}

// A failed request ends here with nothing stored; a successful reply is split by
// session_from_login_response into the optional credentials and the rest of the reply.
SignInResult completed(AppState& state, Result<Json, ApiError> reply) {
    if (!reply) co_return unexpected(AppError::from(reply.error()));
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    auto split = session_from_login_response(std::move(*reply));
    co_return co_await complete_sign_in(state, std::move(split));
}

// A keychain write whose task failed reads as the keychain's own failure would.
AppError keychain_failure(const Failure& failure) {
    return AppError::from(ApiError(ApiErrorKind::Parse, KeystoreError{failure.message}.display()));
}

Result<Json, AppError> as_it_came(Result<Json, ApiError> reply) {
    // Only the error is converted; a successful reply goes back untouched, with no "loggedIn"
    // member added.
    if (!reply) return unexpected(AppError::from(reply.error()));
    return std::move(*reply);
}

} // namespace

Result<Json, AppError> finish_sign_in(AppState& state,
                                      std::pair<std::optional<StoredCredentials>, Json> split) {
    // The bindings refer into `split` itself, so moving out of `session` and rewriting `reply` act
    // on its members.
    auto& [session, reply] = split;
    bool logged_in = false;
    if (session) {
        // A failed store returns before session-changed is emitted, and the reply is dropped.
        if (auto stored = state.api->set_credentials(std::move(*session)); !stored)
            return unexpected(AppError::from(stored.error()));
        state.emit_session_changed(true);
        logs().info("signed in");
        logged_in = true;
    }
    // A null or array reply is replaced, so it answers as {"loggedIn":false}, or true when a
    // session was stored.
    if (!reply.is_object()) reply = Json::object();
    reply["loggedIn"] = logged_in;
    return std::move(reply);
}

SignInResult complete_sign_in(AppState& state,
                              std::pair<std::optional<StoredCredentials>, Json> split,
                              SignInCallOff called_off) {
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    auto finish = [&state, split = std::move(split),
                   called_off = std::move(called_off)]() mutable -> Result<Json, AppError> {
        // The check runs on the keychain thread just before the store, so a call-off that arrives
        // while the task waits for the pool still keeps anything from being stored; an empty
        // std::function is skipped.
        if (called_off)
            if (auto error = called_off()) return unexpected(std::move(*error));
        return finish_sign_in(state, std::move(split));
    };
    // `finish` holds `state` by reference, so the AppState must outlive the keychain task.
    auto done = co_await state.runtime().run_keychain(std::move(finish));
    // `done` fails only when the task itself failed; otherwise finish's own Result, success or
    // error, is passed on as it is.
    if (!done) co_return unexpected(keychain_failure(done.error()));
    co_return std::move(*done);
}

SignInResult login_phone(AppState& state, std::string phone, bool force_resend) {
    auto reply = co_await state.api->login_otp(trimmed(phone), force_resend);
    co_return co_await completed(state, std::move(reply));
}

SignInResult login_password(AppState& state, std::string identifier, std::string password,
                            std::optional<std::string> totp) {
    auto reply = co_await state.api->login_password(trimmed(identifier), std::move(password),
                                                    std::move(totp));
    co_return co_await completed(state, std::move(reply));
}

SignInResult verify_otp(AppState& state, std::string identifier, std::string code,
                        std::optional<std::string> ref_code) {
    auto reply =
        co_await state.api->verify_otp(trimmed(identifier), trimmed(code), std::move(ref_code));
    co_return co_await completed(state, std::move(reply));
}

SignInResult register_account(AppState& state, std::string email, std::string password,
                              std::optional<std::string> show_name,
                              std::optional<std::string> ref_code) {
    auto reply = co_await state.api->register_account(trimmed(email), std::move(password),
                                                      std::move(show_name), std::move(ref_code));
    co_return co_await completed(state, std::move(reply));
}

SignInResult forgot_password(AppState& state, std::string email) {
    co_return as_it_came(co_await state.api->forgot_password(trimmed(email)));
}

SignInResult reset_password(AppState& state, std::string email, std::string otp,
                            std::string new_password) {
    co_return as_it_came(
        co_await state.api->reset_password(trimmed(email), trimmed(otp), std::move(new_password)));
}

SignInResult activate_phone(AppState& state, std::string phone) {
    co_return as_it_came(co_await state.api->activate_phone(trimmed(phone)));
}

SignInResult activate_phone_verify(AppState& state, std::string phone, std::string code) {
    co_return as_it_came(co_await state.api->activate_phone_verify(trimmed(phone), trimmed(code)));
}

SignInResult sign_in_with_api_key(AppState& state, std::string api_key) {
    // The length check uses the trimmed text, so a 15-character key padded with spaces is refused
    // as "validation" before any request goes out.
    std::string key = trimmed(api_key);
    if (key.size() < 16)
        co_return unexpected(AppError("validation", std::string(sign_in_messages::kBadApiKey)));
    auto user = co_await state.api->user_for_api_key(key);
    if (!user) {
        // A 401 gets its own "unauthorized" code and message; every other failure goes through the
        // general mapping.
        if (user.error().status == 401)
            co_return unexpected(
                AppError("unauthorized", std::string(sign_in_messages::kRefusedApiKey)));
        co_return unexpected(AppError::from(user.error()));
    }
    auto store = [&state, credentials = StoredCredentials(StoredCredentials::ApiKey{key})] {
        return state.api->set_credentials(credentials);
    };
    // `stored` has two levels: the outer one fails when the keychain task failed, and the inner
    // one when set_credentials refused.
    auto stored = co_await state.runtime().run_keychain(std::move(store));
    if (!stored) co_return unexpected(keychain_failure(stored.error()));
    if (!*stored) co_return unexpected(AppError::from(stored->error()));
    state.emit_session_changed(true);
    // The service's reply is not passed on; the answer is always this fixed object.
    co_return Json{{"loggedIn", true}};
}

} // namespace qm::commands
