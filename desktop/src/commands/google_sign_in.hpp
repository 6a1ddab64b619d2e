#pragma once
// The page's Google sign-in: one pending sign-in at a time in the state's cancel slot, the
// browser opened on the main thread, the window brought back at the end whatever happened.
#include <functional>

#include "commands/sign_in.hpp"
#include "oauth/google_sign_in.hpp"

namespace qm::commands {

struct GoogleSignInHooks {
    oauth::BrowserOpener open_browser;
    std::function<void()> show_main_window; // posts to the main thread; never fails
    oauth::SignInLimits limits;
};

// A newer sign-in cancels the pending one; the reply is marked by finish_sign_in. The browser's
// page tells of success only once the session is stored.
SignInResult google_sign_in(AppState& state, GoogleSignInHooks hooks);

// Cancels the pending sign-in, if any, at whatever step short of storing its session: what the
// service answers afterwards is dropped. Main thread; never fails.
void cancel_google_sign_in(AppState& state);

} // namespace qm::commands
