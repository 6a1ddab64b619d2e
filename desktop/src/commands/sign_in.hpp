#pragma once
// The sign-in flows behind the page's sign-in screens: each sends one request to the service and
// either hands its reply back as it came or completes the sign-in with it.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "keystore/stored_credentials.hpp"
#include "state/app_error.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qm {
class AppState;
}

namespace qm::commands {

using SignInResult = boost::asio::awaitable<Result<Json, AppError>>;

namespace sign_in_messages {
inline constexpr std::string_view kBadApiKey = "User API key không hợp lệ.";
inline constexpr std::string_view kRefusedApiKey = "User API key không đúng hoặc đã bị thu hồi.";
} // namespace sign_in_messages

// Stores the session a sign-in reply carries (then "session-changed" true and "signed in" in
// the log) and answers the reply with "loggedIn" set: true only when a session was stored. A
// reply that is no object answers as an empty one. The tokens were taken out before.
Result<Json, AppError> finish_sign_in(AppState& state,
                                      std::pair<std::optional<StoredCredentials>, Json> split);

// Asked right before a sign-in's session is stored: the error that ends the sign-in instead
// (it was called off), if any.
using SignInCallOff = std::function<std::optional<AppError>()>;

// finish_sign_in on the keychain pool: the keychain write may wait for minutes while the person
// unlocks the keyring (or makes one), which no task thread may. `called_off`, when given, is
// asked there first; its error ends the sign-in with nothing stored.
SignInResult complete_sign_in(AppState& state,
                              std::pair<std::optional<StoredCredentials>, Json> split,
                              SignInCallOff called_off = {});

// Replies that may complete a sign-in. Identifiers, e-mails and codes are trimmed of Unicode
// white space; passwords go as they came.
SignInResult login_phone(AppState& state, std::string phone, bool force_resend);
SignInResult login_password(AppState& state, std::string identifier, std::string password,
                            std::optional<std::string> totp);
SignInResult verify_otp(AppState& state, std::string identifier, std::string code,
                        std::optional<std::string> ref_code);
SignInResult register_account(AppState& state, std::string email, std::string password,
                              std::optional<std::string> show_name,
                              std::optional<std::string> ref_code);

// Replies handed back as they came (null for an empty body).
SignInResult forgot_password(AppState& state, std::string email);
SignInResult reset_password(AppState& state, std::string email, std::string otp,
                            std::string new_password);
SignInResult activate_phone(AppState& state, std::string phone);
SignInResult activate_phone_verify(AppState& state, std::string phone, std::string code);

// Checks the key with the service (its one header, nothing else), then keeps it as the
// credentials: {"loggedIn":true}.
SignInResult sign_in_with_api_key(AppState& state, std::string api_key);

} // namespace qm::commands
