// The keychain stores against the real gnome-keyring and its real prompter (gcr) on a display of
// the test's own, answered with xdotool as a person would, after longer than the service's own
// time limit.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "keystore/keychain_store.hpp"
#include "peers/keyring_daemon.hpp"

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
    if (answered) {
        EXPECT_TRUE(std::dynamic_pointer_cast<KeychainCredentialStore>(chosen.credentials));
        EXPECT_EQ(chosen.stored, kSession);
        ASSERT_TRUE(std::dynamic_pointer_cast<KeychainSecretStore>(chosen.secrets));
        EXPECT_EQ(chosen.secrets->get().value(), "qml_stored");
    } else {
        EXPECT_TRUE(std::dynamic_pointer_cast<MemoryCredentialStore>(chosen.credentials));
        EXPECT_EQ(chosen.stored, std::nullopt);
        EXPECT_TRUE(std::dynamic_pointer_cast<MemorySecretStore>(chosen.secrets));
    }
}

TEST(KeyringPrompt, TheStartUpWaitsForTheUnlockAndTakesBothEntries) {
    probe_a_locked_keyring(true);
}

TEST(KeyringPrompt, ADismissedUnlockAtStartUpIsNotAskedAgainAndChoosesMemory) {
    probe_a_locked_keyring(false);
}

// A desktop with no keyring yet: the first write asks for a new keyring's password, twice.
TEST(KeyringPrompt, ASaveIntoAKeyringNotYetMadeWaitsWhileItsPasswordIsChosen) {
    auto keyring = start_keyring({.password = ""});
    ASSERT_TRUE(keyring);
    KeychainCredentialStore store(kService, "session");
    auto saved = std::async(std::launch::async, [&] { return store.save(kSession); });
    auto prompt = KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(prompt) << "no new keyring was asked for";
    std::this_thread::sleep_for(kPersonThinks);
    EXPECT_FALSE(ready(saved));
    prompt->answer("a-new-keyring-password", true);
    ASSERT_TRUE(ready(saved, 30s));
    auto result = saved.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(store.load().value(), kSession);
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
        EXPECT_TRUE(result.error().locked) << result.error().message;
    }
}

TEST(KeyringPrompt, AClearOfALockedEntryUnlocksFirst) {
    clear_a_locked_entry(true);
}

TEST(KeyringPrompt, AClearWhoseUnlockIsDismissedFailsWithoutAskingTwice) {
    clear_a_locked_entry(false);
}

// Nobody at the desk: the call ends at the person's limit. The prompt is left to the person (a
// dismissal from our side would make gnome-keyring abort), and their late answer still unlocks.
TEST(KeyringPrompt, AnUnansweredPromptEndsAtItsLimit) {
    auto keyring = locked_keyring_holding_a_session();
    ASSERT_TRUE(keyring);
    KeychainCredentialStore store(kService, "session", {3000ms, 8000ms});
    auto loaded = std::async(std::launch::async, [&] { return store.load(); });
    auto prompt = KeyringPrompt::wait_shown(30s);
    ASSERT_TRUE(prompt);
    ASSERT_TRUE(ready(loaded, 30s));
    auto result = loaded.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("prompt was not answered within 8 s"), std::string::npos)
        << result.error().message;
    prompt->answer(keyring->password());
    for (int i = 0; i < 50 && !KeyringPrompt::none_shown(); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(store.load().value(), kSession);
    EXPECT_FALSE(keyring->ended());
}

// The exit does not wait for a person.
TEST(KeyringPrompt, TheExitEndsAnOpenPrompt) {
    auto keyring = locked_keyring_holding_a_session();
    ASSERT_TRUE(keyring);
    KeychainCredentialStore store(kService, "session");
    auto loaded = std::async(std::launch::async, [&] { return store.load(); });
    ASSERT_TRUE(KeyringPrompt::wait_shown(30s));
    cancel_keychain_calls();
    ASSERT_TRUE(ready(loaded, 10s));
    auto result = loaded.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("cancelled at exit"), std::string::npos)
        << result.error().message;
    EXPECT_FALSE(keyring->ended());
}

} // namespace
} // namespace qm
