// The keychain stores against the real gnome-keyring and its real prompter (gcr) on a display of
// the test's own, answered with xdotool as a person would, after longer than the service's own
// time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "api/api_client.hpp"
#include "keystore/declinable_stores.hpp"
#include "keystore/keychain_store.hpp"
#include "peers/keyring_daemon.hpp"
#include "peers/log_capture.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using qm::testing::KeyringDaemon;
using qm::testing::KeyringPrompt;

constexpr const char* kService = "com.quillmark.test";
// A person reads the prompt and types: longer than the service may take to answer.
constexpr auto kPersonThinks = 6s;
const StoredCredentials kSession = StoredCredentials::Session{"access-1", "refresh-1"};

std::unique_ptr<KeyringDaemon> start_keyring(KeyringDaemon::Options options) {
    options.prompter = true;
    auto keyring = std::make_unique<KeyringDaemon>(std::move(options));
    if (keyring->why_not().empty()) return keyring;
    ADD_FAILURE() << "no gnome-keyring with its prompter: " << keyring->why_not();
    return nullptr;
}

// A login keyring holding a session and a local API token, then locked, as after an automatic
// login.
std::unique_ptr<KeyringDaemon> locked_keyring_holding_a_session() {
    auto keyring = start_keyring({});
    if (!keyring) return nullptr;
    EXPECT_TRUE(KeychainCredentialStore(kService, "session").save(kSession));
    EXPECT_TRUE(KeychainSecretStore(kService, "local-api-token").set("qml_stored"));
    EXPECT_TRUE(keyring->lock());
    return keyring;
}

template <class T> bool ready(std::future<T>& f, std::chrono::milliseconds wait = 0ms) {
    return f.wait_for(wait) == std::future_status::ready;
}

// Waits for the call to end after the person's answer, dismissing any prompt shown meanwhile:
// true when the person was asked again. The answered prompt takes a moment to close.
template <class T> bool asked_again_before(std::future<T>& call) {
    for (int i = 0; i < 50 && !KeyringPrompt::none_shown(); ++i)
        std::this_thread::sleep_for(100ms);
    bool again = false;
    for (int i = 0; i < 300 && !ready(call, 100ms); ++i) {
        if (auto prompt = KeyringPrompt::wait_shown(0ms)) {
            again = true;
            prompt->dismiss();
            for (int j = 0; j < 50 && !KeyringPrompt::none_shown(); ++j)
                std::this_thread::sleep_for(100ms);
        }
    }
    return again;
}

// The start-up's probe of a keyring locked after an automatic login.
void probe_a_locked_keyring(bool answered) {
    auto keyring = locked_keyring_holding_a_session();
    ASSERT_TRUE(keyring);
    auto probe = std::async(std::launch::async, [] { return probe_keychain_stores(kService); });
    auto prompt = KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(prompt) << "the locked keyring was never asked to unlock";
    std::this_thread::sleep_for(kPersonThinks);
    EXPECT_FALSE(ready(probe)) << "the probe did not wait for the person";
    if (answered)
        prompt->answer(keyring->password());
    else
        prompt->dismiss();
    EXPECT_FALSE(asked_again_before(probe));
    auto chosen = probe.get();
    EXPECT_TRUE(std::dynamic_pointer_cast<KeychainCredentialStore>(chosen.credentials));
    ASSERT_TRUE(std::dynamic_pointer_cast<KeychainSecretStore>(chosen.secrets));
    if (answered) {
        EXPECT_FALSE(chosen.unread.has_value());
        EXPECT_EQ(chosen.stored, kSession);
        EXPECT_EQ(chosen.secrets->get().value(), "qml_stored");
    } else {
        // The run keeps to memory; the keychain's stores stay for the person's own acts.
        ASSERT_TRUE(chosen.unread);
        EXPECT_TRUE(chosen.unread->declined());
        EXPECT_EQ(chosen.stored, std::nullopt);
    }
}

TEST(KeyringPrompt, TheStartUpWaitsForTheUnlockAndTakesBothEntries) {
    probe_a_locked_keyring(true);
}

TEST(KeyringPrompt, ADismissedUnlockAtStartUpIsNotAskedAgainAndChoosesMemory) {
    probe_a_locked_keyring(false);
}

// After a reboot the keyring daemon reads its keyrings from disk, locked, and knows of their
// items only what they were stored with: the start-up still finds its entries, asks to unlock
// them, and takes both.
TEST(KeyringPrompt, AKeyringLockedSinceItsDaemonStartedIsAskedForAndRead) {
    auto keyring = start_keyring({});
    ASSERT_TRUE(keyring);
    ASSERT_TRUE(KeychainCredentialStore(kService, "session").save(kSession));
    ASSERT_TRUE(KeychainSecretStore(kService, "local-api-token").set("qml_stored"));
    ASSERT_TRUE(keyring->restart_locked());
    auto probe = std::async(std::launch::async, [] { return probe_keychain_stores(kService); });
    auto prompt = KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(prompt) << "the locked keyring was never asked to unlock";
    std::this_thread::sleep_for(kPersonThinks);
    prompt->answer(keyring->password());
    EXPECT_FALSE(asked_again_before(probe));
    auto chosen = probe.get();
    EXPECT_EQ(chosen.stored, kSession);
    ASSERT_TRUE(std::dynamic_pointer_cast<KeychainSecretStore>(chosen.secrets));
    EXPECT_EQ(chosen.secrets->get().value(), "qml_stored");
}

// A desktop with no keyring yet: the first write asks for a new keyring's password, twice. The
// write waits while the person chooses it; declined, the write fails as declined, in words a
// person reads, and the person is not asked again.
void save_into_a_keyring_not_yet_made(bool made) {
    auto keyring = start_keyring({.password = ""});
    ASSERT_TRUE(keyring);
    KeychainCredentialStore store(kService, "session");
    auto saved = std::async(std::launch::async, [&] { return store.save(kSession); });
    auto prompt = KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(prompt) << "no new keyring was asked for";
    if (!made) {
        prompt->dismiss();
        EXPECT_FALSE(asked_again_before(saved));
        auto result = saved.get();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().declined()) << result.error().message;
        EXPECT_EQ(result.error().message.find("/org/freedesktop"), std::string::npos)
            << result.error().message;
        return;
    }
    std::this_thread::sleep_for(kPersonThinks);
    EXPECT_FALSE(ready(saved));
    prompt->answer("a-new-keyring-password", true);
    ASSERT_TRUE(ready(saved, 30s));
    auto result = saved.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(store.load().value(), kSession);
}

TEST(KeyringPrompt, ASaveIntoAKeyringNotYetMadeWaitsWhileItsPasswordIsChosen) {
    save_into_a_keyring_not_yet_made(true);
}

TEST(KeyringPrompt, ASaveWhoseNewKeyringIsDeclinedAsksOnce) {
    save_into_a_keyring_not_yet_made(false);
}

// A sign-out meets a locked keyring: it asks, and deletes once unlocked; dismissed, the sign-out
// fails without asking again (the service deletes only unlocked entries, which would otherwise
// bring the session back at the next start).
void clear_a_locked_entry(bool answered) {
    auto keyring = locked_keyring_holding_a_session();
    ASSERT_TRUE(keyring);
    KeychainCredentialStore store(kService, "session");
    auto cleared = std::async(std::launch::async, [&] { return store.clear(); });
    auto prompt = KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(prompt);
    if (answered)
        prompt->answer(keyring->password());
    else
        prompt->dismiss();
    EXPECT_FALSE(asked_again_before(cleared));
    auto result = cleared.get();
    if (answered) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(store.load().value(), std::nullopt);
    } else {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().declined()) << result.error().message;
    }
}

TEST(KeyringPrompt, AClearOfALockedEntryUnlocksFirst) {
    clear_a_locked_entry(true);
}

TEST(KeyringPrompt, AClearWhoseUnlockIsDismissedFailsWithoutAskingTwice) {
    clear_a_locked_entry(false);
}

// The sign-in's write meets a desktop with no keyring yet, and the person declines to make one:
// the sign-in holds its session in memory for the run, as a start without a keychain does, with
// the start-up's warnings once, and nothing asks again: neither this write nor the token's.
TEST(KeyringPrompt, ASignInWhoseNewKeyringIsDeclinedHoldsTheSessionForTheRun) {
    auto keyring = start_keyring({.password = ""});
    ASSERT_TRUE(keyring);
    qm::testing::LogCapture log("keystore");
    auto stores = make_declinable_stores(
        {.credentials = std::make_shared<KeychainCredentialStore>(kService, "session"),
         .secrets = std::make_shared<KeychainSecretStore>(kService, "local-api-token")},
        std::make_shared<ReplacedSecrets>());
    auto client = ApiClient::create("http://127.0.0.1:9", stores.credentials, "0.0.0", std::nullopt);
    ASSERT_TRUE(client);
    auto signed_in =
        std::async(std::launch::async, [&] { return (*client)->set_credentials(kSession); });
    auto prompt = KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(prompt) << "no new keyring was asked for";
    prompt->dismiss();
    EXPECT_FALSE(asked_again_before(signed_in));
    auto result = signed_in.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE((*client)->is_logged_in());
    EXPECT_EQ(stores.credentials->load().value(), kSession);

    auto token = std::async(std::launch::async, [&] { return stores.secrets->set("qml_made"); });
    EXPECT_FALSE(asked_again_before(token));
    EXPECT_TRUE(token.get());
    EXPECT_EQ(stores.secrets->get().value(), "qml_made");

    const auto lines = log.lines();
    for (const char* warning : {"OS keychain unavailable, session will not persist: ",
                                "OS keychain unavailable, local API token will change on restart: "}) {
        const auto found = std::ranges::count_if(
            lines, [&](const std::string& line) { return line.starts_with(warning); });
        EXPECT_EQ(found, 1) << warning;
    }
    for (const auto& line : lines)
        EXPECT_EQ(line.find("/org/freedesktop"), std::string::npos) << line;
}

// Nobody at the desk: the call ends at the person's limit. The prompt is left to the person (a
// dismissal from our side would make gnome-keyring abort), and they answer it late, which unlocks.
// A write was reported as failed and stays undone. A sign-out already holds in the program, and
// its delete is made then, unless the entry was written meanwhile: that newer write is kept.
enum class LeftCall { save, sign_out, sign_out_then_sign_in };

void leave_a_prompt_unanswered(LeftCall what) {
    auto keyring = locked_keyring_holding_a_session();
    ASSERT_TRUE(keyring);
    qm::testing::LogCapture log("keystore");
    KeychainCredentialStore store(kService, "session", {3000ms, 8000ms});
    const StoredCredentials later = StoredCredentials::ApiKey{"a-later-key"};
    auto call = std::async(std::launch::async, [&] {
        return what == LeftCall::save ? store.save(later) : store.clear();
    });
    auto prompt = KeyringPrompt::wait_shown(30s);
    if (!prompt && ready(call)) {
        auto ended = call.get();
        FAIL() << "no prompt; the call ended with " << (ended ? "success" : ended.error().message);
    }
    ASSERT_TRUE(prompt);
    ASSERT_TRUE(ready(call, 30s));
    auto result = call.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("prompt was not answered within 8 s"), std::string::npos)
        << result.error().message;
    EXPECT_TRUE(result.error().person_asked());

    // The person signs in again while the sign-out's prompt still waits for them.
    std::future<Result<void, KeystoreError>> signed_in;
    if (what == LeftCall::sign_out_then_sign_in) {
        signed_in = std::async(std::launch::async, [later] {
            return KeychainCredentialStore(kService, "session").save(later);
        });
        std::this_thread::sleep_for(2s);
    }
    prompt->answer(keyring->password());
    for (int i = 0; i < 50 && !KeyringPrompt::none_shown(); ++i)
        std::this_thread::sleep_for(100ms);
    if (signed_in.valid()) {
        // The sign-in's own question, if the keyring asks it, is answered too.
        for (int i = 0; i < 300 && !ready(signed_in, 100ms); ++i)
            if (auto again = KeyringPrompt::wait_shown(0ms)) again->answer(keyring->password());
        ASSERT_TRUE(ready(signed_in));
        auto stored = signed_in.get();
        EXPECT_TRUE(stored) << stored.error().message;
    } else {
        // A second question (the sign-out's overwrite) would show now that the first is answered.
        EXPECT_FALSE(KeyringPrompt::wait_shown(3s)) << "the person was asked again";
    }
    // The late delete, if any, is made a moment after the answer.
    std::optional<StoredCredentials> expected = kSession;
    if (what == LeftCall::sign_out) expected = std::nullopt;
    if (what == LeftCall::sign_out_then_sign_in) expected = later;
    for (int i = 0; i < 50 && store.load().value_or(kSession) != expected; ++i)
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(store.load().value(), expected);
    EXPECT_FALSE(keyring->ended());
    // The log's last word on the call is what it finally did, not the caller's failure.
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    const char* last = what == LeftCall::save
                           ? "keychain write of session: its prompt was answered after its caller "
                             "had left, and it went no further"
                       : what == LeftCall::sign_out
                           ? "keychain delete of session: made once its prompt was answered, after "
                             "its caller had left"
                           : "keychain delete of session: answered after its caller had left, and "
                             "not made: the entry was written since";
    EXPECT_EQ(lines.back(), last);
}

TEST(KeyringPrompt, AnUnansweredSaveEndsAtItsLimitAndItsLateAnswerWritesNothing) {
    leave_a_prompt_unanswered(LeftCall::save);
}

TEST(KeyringPrompt, AnUnansweredSignOutEndsAtItsLimitAsksOnceAndDeletesOnceAnswered) {
    leave_a_prompt_unanswered(LeftCall::sign_out);
}

TEST(KeyringPrompt, ALateSignOutGivesWayToASignInMadeMeanwhile) {
    leave_a_prompt_unanswered(LeftCall::sign_out_then_sign_in);
}

// The exit does not wait for a person. An unlock's prompt stays to them: gnome-keyring aborts
// when one is dismissed while it asks, which would end the keyring for every program.
TEST(KeyringPrompt, TheExitEndsAnOpenPrompt) {
    auto keyring = locked_keyring_holding_a_session();
    ASSERT_TRUE(keyring);
    KeychainCredentialStore store(kService, "session");
    auto loaded = std::async(std::launch::async, [&] { return store.load(); });
    ASSERT_TRUE(KeyringPrompt::wait_shown(30s));
    end_keychain_calls_at_exit();
    ASSERT_TRUE(ready(loaded, 10s));
    auto result = loaded.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("cancelled at exit"), std::string::npos)
        << result.error().message;
    // A call made during the exit path (a renewal's write, say) does not wait either.
    auto later = std::async(std::launch::async, [&] { return store.save(kSession); });
    ASSERT_TRUE(ready(later, 10s));
    EXPECT_FALSE(later.get());
    // The keyring still answers other programs.
    EXPECT_TRUE(keyring->lock()) << "the keyring ended";
    EXPECT_FALSE(keyring->ended());
}

// A prompt the exit may take back is gone with the program: nothing is left on screen asking
// the person for a program that ended.
TEST(KeyringPrompt, TheExitDismissesANewKeyringsPrompt) {
    auto keyring = start_keyring({.password = ""});
    ASSERT_TRUE(keyring);
    KeychainCredentialStore store(kService, "session");
    auto saved = std::async(std::launch::async, [&] { return store.save(kSession); });
    ASSERT_TRUE(KeyringPrompt::wait_shown(30s)) << "no new keyring was asked for";
    end_keychain_calls_at_exit();
    ASSERT_TRUE(ready(saved, 10s));
    auto result = saved.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("cancelled at exit"), std::string::npos)
        << result.error().message;
    bool gone = false;
    for (int i = 0; i < 300 && !(gone = KeyringPrompt::none_shown()); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(gone) << "the prompt stayed on screen after the exit";
    EXPECT_FALSE(keyring->ended());
}

} // namespace
} // namespace qm
