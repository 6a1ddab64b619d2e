// Both stores over a keychain that answers as the test says: a write the person declines moves
// the run into memory; any other failure stays the keychain's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "keystore/declinable_stores.hpp"
#include "keystore/keychain_store.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace qm {
namespace {

const StoredCredentials kSession = StoredCredentials::Session{"access", "refresh"};

struct Keychain {
    std::optional<KeystoreError> failure; // what every write answers; none: it works
    std::optional<KeystoreError> read_failure; // likewise for every read
    int writes = 0;
    int deletes = 0;
    bool locked_elsewhere = false; // a locked keyring holds both entries too
    // Called by a write once the keychain holds its value, before it answers: the program's files
    // then are what it leaves when it stops there.
    std::function<void()> landed;
    // What a write answers once it landed (none: it worked): the error of one the keyring applied
    // after its caller had left at the time limit.
    std::optional<KeystoreError> late;
    MemoryCredentialStore credentials;
    MemorySecretStore secrets;

    Result<void, KeystoreError> answer() {
        if (landed) landed();
        if (late) return std::unexpected(*late);
        return {};
    }
};

class KeychainCredentials final : public CredentialStore {
public:
    explicit KeychainCredentials(Keychain& k)
        : k_(k) {}
    Result<std::optional<StoredCredentials>, KeystoreError> load() override {
        if (k_.read_failure) return std::unexpected(*k_.read_failure);
        return k_.credentials.load();
    }
    Result<void, KeystoreError> save(const StoredCredentials& c) override {
        ++k_.writes;
        if (k_.failure) return std::unexpected(*k_.failure);
        (void)k_.credentials.save(c);
        return k_.answer();
    }
    Result<void, KeystoreError> clear() override {
        ++k_.deletes;
        if (k_.failure) return std::unexpected(*k_.failure);
        return k_.credentials.clear();
    }
    // Its one keyring's item: read as a read is, deleted as a write is made. Not counted with
    // the program's own writes and deletes.
    Result<EntryItems, KeystoreError> forget(const StaleText& stale) override {
        if (k_.read_failure) return std::unexpected(*k_.read_failure);
        auto held = k_.credentials.load().value();
        if (!held) return EntryItems{.locked = k_.locked_elsewhere};
        const auto text = held->to_stored_text();
        if (!stale(text) || k_.failure) return EntryItems{{text}, k_.locked_elsewhere};
        (void)k_.credentials.clear();
        return EntryItems{.locked = k_.locked_elsewhere};
    }

private:
    Keychain& k_;
};

class KeychainSecrets final : public SecretStore {
public:
    explicit KeychainSecrets(Keychain& k)
        : k_(k) {}
    // An empty token is none, as in the keychain.
    Result<std::optional<std::string>, KeystoreError> get() override {
        if (k_.read_failure) return std::unexpected(*k_.read_failure);
        auto held = k_.secrets.get().value();
        if (held && held->empty()) return std::nullopt;
        return held;
    }
    Result<void, KeystoreError> set(const std::string& s) override {
        ++k_.writes;
        if (k_.failure) return std::unexpected(*k_.failure);
        (void)k_.secrets.set(s);
        return k_.answer();
    }
    Result<EntryItems, KeystoreError> forget(const StaleText& stale) override {
        auto held = get();
        if (!held) return std::unexpected(held.error());
        if (!*held) return EntryItems{.locked = k_.locked_elsewhere};
        if (!stale(**held) || k_.failure) return EntryItems{{**held}, k_.locked_elsewhere};
        (void)k_.secrets.set("");
        return EntryItems{.locked = k_.locked_elsewhere};
    }

private:
    Keychain& k_;
};

// A keychain an earlier run left holding a session and a token.
void fill(Keychain& keychain, const StoredCredentials& session, const std::string& token) {
    ASSERT_TRUE(keychain.credentials.save(session));
    ASSERT_TRUE(keychain.secrets.set(token));
}

// How the start-up's probe met the keychain.
enum class Start {
    read,           // both entries read
    unread,         // its prompt declined: neither read
    token_unread,   // the session read, then the token's read failed
    token_declined, // the session read, then the token's prompt declined
};

// One run's stores over the keychain, as its start read it, with the record of replaced values
// in `record` (none: kept for the run alone).
DeclinableStores run_over(Keychain& keychain, const std::filesystem::path& record = {},
                          Start start = Start::read) {
    KeychainProbe probe{.credentials = std::make_shared<KeychainCredentials>(keychain),
                        .secrets = std::make_shared<KeychainSecrets>(keychain)};
    if (start == Start::unread) {
        probe.unread = KeystoreError{"the keyring's prompt was dismissed",
                                     KeystoreError::Person::declined};
    } else {
        probe.stored = keychain.credentials.load().value();
        if (start == Start::token_unread)
            probe.token_unread = KeystoreError{"the keychain did not answer within 3000 ms"};
        else if (start == Start::token_declined)
            probe.token_unread = KeystoreError{"the keyring's prompt was dismissed",
                                               KeystoreError::Person::declined};
        else
            probe.token = probe.secrets->get().value();
    }
    return make_declinable_stores(probe, std::make_shared<ReplacedSecrets>(record));
}

TEST(DeclinableStores, AWriteOnlyTheDeclinedOneMovesTheRunIntoMemory) {
    using Person = KeystoreError::Person;
    struct Case {
        const char* name;
        KeystoreError failure;
        bool in_memory;
    };
    for (const auto& c : {Case{"declined", {"the keyring's prompt was dismissed", Person::declined}, true},
                          Case{"unanswered", {"not answered within 120 s", Person::unanswered}, false},
                          Case{"service error", {"no such interface"}, false}}) {
        SCOPED_TRACE(c.name);
        Keychain keychain;
        keychain.failure = c.failure;
        auto stores = run_over(keychain);
        auto saved = stores.credentials->save(kSession);
        EXPECT_EQ(saved.has_value(), c.in_memory);
        if (!c.in_memory) {
            EXPECT_EQ(saved.error().message, c.failure.message);
            continue;
        }
        EXPECT_EQ(stores.credentials->load().value(), kSession);
        // The token follows without asking the keychain again.
        ASSERT_TRUE(stores.secrets->set("qml_token"));
        EXPECT_EQ(stores.secrets->get().value(), "qml_token");
        EXPECT_EQ(keychain.writes, 1);
        EXPECT_EQ(keychain.secrets.get().value(), std::nullopt);
        ASSERT_TRUE(stores.credentials->clear());
        EXPECT_EQ(stores.credentials->load().value(), std::nullopt);
    }
}

// A sign-out and a new token are the person's own: they reach the keychain even after an
// earlier decline, and what they could not remove there is never taken back by a later start.
// A new token that could not be stored leaves the old one in force, at the next start too.
TEST(DeclinableStores, WhatThePersonTookBackIsNotTakenBackByALaterStart) {
    using Person = KeystoreError::Person;
    enum class Act { sign_out, new_token };
    struct Case {
        const char* name;
        Act act;
        bool declined_earlier;
        std::optional<KeystoreError> keychain; // none: the keychain does it
        bool act_succeeds;
        std::optional<std::string> token_next_start; // for a new token
    };
    const KeystoreError declined{"the keyring's prompt was dismissed", Person::declined};
    const KeystoreError unanswered{"not answered within 120 s", Person::unanswered};
    const KeystoreError broken{"no such interface"};
    const Case cases[] = {
        {"sign-out, done", Act::sign_out, false, std::nullopt, true, {}},
        {"sign-out, done after a decline", Act::sign_out, true, std::nullopt, true, {}},
        {"sign-out, declined", Act::sign_out, false, declined, true, {}},
        {"sign-out, declined again", Act::sign_out, true, declined, true, {}},
        {"sign-out, unanswered", Act::sign_out, false, unanswered, false, {}},
        {"sign-out, keychain broken", Act::sign_out, false, broken, false, {}},
        {"new token, stored", Act::new_token, false, std::nullopt, true, "qml_new"},
        {"new token, stored after a decline", Act::new_token, true, std::nullopt, true, "qml_new"},
        {"new token, declined", Act::new_token, false, declined, true, std::nullopt},
        {"new token, declined again", Act::new_token, true, declined, true, std::nullopt},
        {"new token, unanswered", Act::new_token, false, unanswered, false, "qml_old"},
        {"new token, keychain broken", Act::new_token, false, broken, false, "qml_old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::testing::TempDir dir;
        const auto record = dir.path() / "replaced-secrets.json";
        Keychain keychain;
        fill(keychain, kSession, "qml_old");
        {
            auto run = run_over(keychain, record);
            ASSERT_EQ(run.usable(kSession), kSession);
            ASSERT_EQ(run.secrets->get().value(), "qml_old");
            if (c.declined_earlier) {
                keychain.failure = declined;
                ASSERT_TRUE(run.credentials->save(StoredCredentials::Session{"a2", "r2"}));
            }
            keychain.failure = c.keychain;
            const int asked = keychain.writes + keychain.deletes;
            auto done = c.act == Act::sign_out ? run.credentials->sign_out()
                                               : run.secrets->replace("qml_new");
            EXPECT_EQ(done.has_value(), c.act_succeeds);
            EXPECT_EQ(keychain.writes + keychain.deletes, asked + 1) << "the keychain was not asked";
            if (c.act == Act::sign_out) {
                EXPECT_EQ(run.credentials->load().value(), std::nullopt);
            } else if (c.act_succeeds) {
                EXPECT_EQ(run.secrets->get().value(), "qml_new");
            }
        }
        // The next start, with the keychain open.
        keychain.failure.reset();
        auto next = run_over(keychain, record);
        if (c.act == Act::sign_out) {
            EXPECT_EQ(next.usable(keychain.credentials.load().value()), std::nullopt);
            EXPECT_EQ(next.credentials->load().value(), std::nullopt);
        } else {
            EXPECT_EQ(next.secrets->get().value(), c.token_next_start);
        }
    }
}

// Once the keychain holds a value of the person's again, the record of that entry goes: a session
// signed in again with the same user API key is kept.
TEST(DeclinableStores, ASignInAfterAnUnfinishedSignOutIsKept) {
    qm::testing::TempDir dir;
    const auto record = dir.path() / "replaced-secrets.json";
    const StoredCredentials key = StoredCredentials::ApiKey{"uk_same"};
    Keychain keychain;
    ASSERT_TRUE(keychain.credentials.save(key));
    {
        auto run = run_over(keychain, record);
        ASSERT_EQ(run.usable(key), key);
        keychain.failure = KeystoreError{"not answered within 120 s", KeystoreError::Person::unanswered};
        EXPECT_FALSE(run.credentials->sign_out());
        keychain.failure.reset();
        ASSERT_TRUE(run.credentials->save(key));
    }
    auto next = run_over(keychain, record);
    EXPECT_EQ(next.usable(keychain.credentials.load().value()), key);
}

// The same value written again after the record named it (a sign-out the keyring left unfinished,
// or a record that could not be read) is the run's own before the keyring takes it: the next start
// keeps it, though the program stopped right after the keyring took it, or the write timed out and
// the keyring applied it late. A sign-out after it takes it back all the same, the late write too.
TEST(DeclinableStores, AValueWrittenAgainIsTheRunsOwn) {
    using Person = KeystoreError::Person;
    enum class Before { sign_out_timed_out, sign_out_unanswered, record_damaged };
    enum class Ends { goes_on, stops_once_landed, times_out_lands_late };
    struct Case {
        const char* name;
        Before before;
        Ends ends;
        bool signs_out_after; // the run signs out again, and the keyring does not answer
        bool kept;            // the next start takes the session written again
    };
    const StoredCredentials key = StoredCredentials::ApiKey{"uk_same"};
    const KeystoreError timed_out{"the keychain did not answer within 3000 ms"};
    const KeystoreError unanswered{"not answered within 120 s", Person::unanswered};
    const Case cases[] = {
        {"signed out, timed out; signed in again", Before::sign_out_timed_out, Ends::goes_on,
         false, true},
        {"signed out, timed out; signed in again, the program stops once it landed",
         Before::sign_out_timed_out, Ends::stops_once_landed, false, true},
        {"signed out, unanswered; signed in again, the program stops once it landed",
         Before::sign_out_unanswered, Ends::stops_once_landed, false, true},
        {"signed out, timed out; signed in again, timed out, landed late",
         Before::sign_out_timed_out, Ends::times_out_lands_late, false, true},
        {"a damaged record; signed in, the program stops once it landed", Before::record_damaged,
         Ends::stops_once_landed, false, true},
        {"signed out, timed out; signed in again; signed out again", Before::sign_out_timed_out,
         Ends::goes_on, true, false},
        {"signed out, timed out; signed in again, timed out, landed late; signed out again",
         Before::sign_out_timed_out, Ends::times_out_lands_late, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::testing::TempDir dir;
        const auto record = dir.path() / "replaced-secrets.json";
        Keychain keychain;
        ASSERT_TRUE(keychain.credentials.save(key));
        if (c.before == Before::record_damaged) std::ofstream(record) << "[1, 2]";
        std::optional<std::string> left; // the record when the keychain took the write
        {
            auto run = run_over(keychain, record);
            if (c.before == Before::record_damaged) {
                ASSERT_EQ(run.usable(key), std::nullopt);
            } else {
                ASSERT_EQ(run.usable(key), key);
                keychain.failure =
                    c.before == Before::sign_out_timed_out ? timed_out : unanswered;
                EXPECT_FALSE(run.credentials->sign_out());
                keychain.failure.reset();
                ASSERT_EQ(keychain.credentials.load().value(), key) << "the keyring deleted it";
            }
            keychain.landed = [&] { left = read_file(record).value_or(""); };
            if (c.ends == Ends::times_out_lands_late) keychain.late = timed_out;
            EXPECT_EQ(run.credentials->save(key).has_value(),
                      c.ends != Ends::times_out_lands_late);
            keychain.landed = nullptr;
            keychain.late.reset();
            if (c.signs_out_after) {
                keychain.failure = timed_out;
                EXPECT_FALSE(run.credentials->sign_out());
                keychain.failure.reset();
            }
        }
        if (c.ends == Ends::stops_once_landed) {
            ASSERT_TRUE(left);
            ASSERT_TRUE(write_file_atomic(record, *left));
        }
        for (const char* start : {"the next start", "the one after"}) {
            SCOPED_TRACE(start);
            auto next = run_over(keychain, record);
            EXPECT_EQ(next.usable(keychain.credentials.load().value()),
                      c.kept ? std::optional(key) : std::nullopt);
        }
    }
}

// A record that could not be read keeps out what the keychain holds until the client writes
// there: a new token the keyring took just before the program stopped, in a run whose start could
// not read the keychain, is kept at the next start and the ones after.
TEST(DeclinableStores, WhatTheClientWroteBesideADamagedRecordStaysItsOwn) {
    qm::testing::TempDir dir;
    const auto record = dir.path() / "replaced-secrets.json";
    std::ofstream(record) << "[1, 2]";
    Keychain keychain;
    fill(keychain, kSession, "qml_old");
    std::optional<std::string> left; // the record when the keychain took the write
    {
        auto run = run_over(keychain, record, Start::unread);
        keychain.landed = [&] { left = read_file(record).value_or(""); };
        ASSERT_TRUE(run.secrets->replace("qml_new"));
        keychain.landed = nullptr;
    }
    ASSERT_TRUE(left);
    ASSERT_TRUE(write_file_atomic(record, *left));
    for (const char* start : {"the next start", "the one after"}) {
        SCOPED_TRACE(start);
        auto next = run_over(keychain, record);
        EXPECT_EQ(next.usable(kSession), std::nullopt);
        EXPECT_EQ(next.secrets->get().value(), "qml_new");
    }
}

// Whatever the keychain did at the start of a run, or at the run's own first reads and writes,
// the person's own acts in it reach the keychain, and no later start takes back what they
// replaced; writes that reached memory alone leave the record of an earlier run as it was. A
// session the start read is saved in the keychain again unless the person declines.
TEST(DeclinableStores, ThePersonsActsHoldWhateverTheStartReadOfTheKeychain) {
    using Person = KeystoreError::Person;
    enum class Run {
        read,             // the start read both entries, and the run its token
        unread,           // the start's prompt was declined: the run is in memory
        token_unread,     // the start read the session, not the token: the token is in memory
        token_declined,   // likewise, the token's prompt declined
        signed_out_token_declined, // likewise with no session stored: the run is in memory
        token_read_fails, // the start read both; the run's own first read of the token fails
        declined_first,   // the start read both; a write of the program's is declined first
    };
    enum class Act { start_token, save_session, new_token, sign_out };
    struct Case {
        const char* name;
        Run run;
        bool earlier_record; // an earlier run took back both values the keychain holds
        Act act;
        std::optional<KeystoreError> keychain; // how the keychain answers the act; none: it does it
        bool asks;
        std::optional<StoredCredentials> session_next_start;
        std::optional<std::string> token_next_start;
    };
    const StoredCredentials old_session = kSession;
    const StoredCredentials new_session = StoredCredentials::Session{"a2", "r2"};
    const KeystoreError declined{"the keyring's prompt was dismissed", Person::declined};
    const KeystoreError broken{"no such interface"};
    const Case cases[] = {
        {"read: the start's token", Run::read, true, Act::start_token, {}, true, {}, "qml_start"},
        {"read: a sign-in", Run::read, true, Act::save_session, {}, true, new_session, {}},
        {"read: a new token", Run::read, false, Act::new_token, {}, true, old_session, "qml_new"},
        {"read: a sign-out", Run::read, false, Act::sign_out, {}, true, {}, "qml_old"},
        {"unread: the start's token", Run::unread, true, Act::start_token, declined, false, {}, {}},
        {"unread: a sign-in", Run::unread, true, Act::save_session, declined, false, {}, {}},
        {"unread: a new token, declined", Run::unread, false, Act::new_token, declined, true, old_session, {}},
        {"unread: a sign-out, declined", Run::unread, false, Act::sign_out, declined, true, {}, "qml_old"},
        {"unread: a new token, stored", Run::unread, false, Act::new_token, {}, true, old_session, "qml_new"},
        {"unread: a sign-out, done", Run::unread, false, Act::sign_out, {}, true, {}, "qml_old"},
        {"unread: a new token, keychain broken", Run::unread, false, Act::new_token, broken, true, old_session, {}},
        {"unread: a sign-out, keychain broken", Run::unread, false, Act::sign_out, broken, true, {}, "qml_old"},
        {"token unread: a renewal", Run::token_unread, false, Act::save_session, {}, true, new_session, "qml_old"},
        {"token unread: the start's token", Run::token_unread, false, Act::start_token, {}, false, old_session, "qml_old"},
        {"token unread: a new token, declined", Run::token_unread, false, Act::new_token, declined, true, old_session, {}},
        {"token declined: a renewal", Run::token_declined, false, Act::save_session, {}, true, new_session, "qml_old"},
        {"token declined, signed out: a sign-in", Run::signed_out_token_declined, false, Act::save_session, declined, false, {}, "qml_old"},
        {"token's first read failed: a new token, declined", Run::token_read_fails, false, Act::new_token, declined, true, old_session, {}},
        {"a write declined first: a new token, declined", Run::declined_first, false, Act::new_token, declined, true, old_session, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::testing::TempDir dir;
        const auto record = dir.path() / "replaced-secrets.json";
        Keychain keychain;
        fill(keychain, old_session, "qml_old");
        if (c.earlier_record) {
            ReplacedSecrets earlier(record);
            earlier.add(kSessionEntryUser, old_session.to_stored_text());
            earlier.add(kLocalApiTokenEntryUser, "qml_old");
        }
        if (c.run == Run::signed_out_token_declined) {
            ASSERT_TRUE(keychain.credentials.clear());
        }
        {
            Start start = Start::read;
            if (c.run == Run::unread) start = Start::unread;
            if (c.run == Run::token_unread) start = Start::token_unread;
            if (c.run == Run::token_declined || c.run == Run::signed_out_token_declined)
                start = Start::token_declined;
            auto run = run_over(keychain, record, start);
            (void)run.usable(keychain.credentials.load().value());
            switch (c.run) {
            case Run::read:
            case Run::token_unread:
            case Run::token_declined:
            case Run::signed_out_token_declined: (void)run.secrets->get(); break;
            case Run::unread: break;
            case Run::token_read_fails:
                keychain.read_failure = KeystoreError{"the keychain is locked", Person::declined};
                EXPECT_FALSE(run.secrets->get());
                keychain.read_failure.reset();
                break;
            case Run::declined_first:
                keychain.failure = declined;
                ASSERT_TRUE(run.credentials->save(new_session));
                keychain.writes = 0;
                break;
            }
            keychain.failure = c.keychain;
            Result<void, KeystoreError> done;
            switch (c.act) {
            case Act::start_token: done = run.secrets->set("qml_start"); break;
            case Act::save_session: done = run.credentials->save(new_session); break;
            case Act::new_token: done = run.secrets->replace("qml_new"); break;
            case Act::sign_out: done = run.credentials->sign_out(); break;
            }
            // In this run the act holds, in memory where the keychain did not take it.
            EXPECT_TRUE(done.has_value());
            EXPECT_EQ(keychain.writes + keychain.deletes, c.asks ? 1 : 0);
            switch (c.act) {
            case Act::start_token: EXPECT_EQ(run.secrets->get().value(), "qml_start"); break;
            case Act::save_session: EXPECT_EQ(run.credentials->load().value(), new_session); break;
            case Act::new_token: EXPECT_EQ(run.secrets->get().value(), "qml_new"); break;
            case Act::sign_out: EXPECT_EQ(run.credentials->load().value(), std::nullopt); break;
            }
        }
        // The next start, with the keychain open.
        keychain.failure.reset();
        auto next = run_over(keychain, record);
        EXPECT_EQ(next.usable(keychain.credentials.load().value()), c.session_next_start);
        EXPECT_EQ(next.secrets->get().value(), c.token_next_start);
    }
}

// With no keychain at all, the person's acts hold in memory, and the log says just that: there is
// no keychain entry to stay.
TEST(DeclinableStores, WithNoKeychainTheLogSaysThereIsNone) {
    qm::testing::LogCapture log("keystore");
    Keychain keychain;
    auto run = run_over(keychain, {}, Start::unread);
    KeystoreError none{"The name org.freedesktop.secrets was not provided by any .service files"};
    none.no_keychain = true;
    keychain.failure = none;
    ASSERT_TRUE(run.credentials->sign_out());
    ASSERT_TRUE(run.secrets->replace("qml_new"));
    EXPECT_EQ(run.secrets->get().value(), "qml_new");
    for (const char* what : {"sign-out", "new local API token"})
        EXPECT_TRUE(std::ranges::any_of(log.lines(), [&](const std::string& line) {
            return line.starts_with(std::string("there is no keychain: the ") + what +
                                    " holds in memory for this run: ");
        })) << what;
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("stays as it was"), std::string::npos) << line;
}

// A record that cannot be read may have named anything: nothing the keychain holds is used until
// the keychain holds new values, and the first write of the record replaces the damaged file.
TEST(DeclinableStores, ADamagedRecordKeepsEverythingStoredOut) {
    for (const char* damaged : {"{\"session\": [\"ab", "[1, 2]", R"({"session": "ab"})",
                                R"({"session": [1], "local-api-token": [null]})"}) {
        SCOPED_TRACE(damaged);
        qm::testing::TempDir dir;
        const auto record = dir.path() / "replaced-secrets.json";
        std::ofstream(record) << damaged;
        Keychain keychain;
        fill(keychain, kSession, "qml_old");
        {
            auto run = run_over(keychain, record);
            EXPECT_EQ(run.usable(kSession), std::nullopt);
            EXPECT_EQ(run.credentials->load().value(), std::nullopt);
            EXPECT_EQ(run.secrets->get().value(), std::nullopt);
            // Kept out of use, not deleted: the record may have named nothing at all.
            EXPECT_EQ(keychain.credentials.load().value(), kSession);
            EXPECT_EQ(keychain.secrets.get().value(), "qml_old");
            ASSERT_TRUE(run.secrets->set("qml_start"));
        }
        auto written = read_file(record);
        ASSERT_TRUE(written);
        EXPECT_TRUE(parse_json(*written)) << *written;
        auto next = run_over(keychain, record);
        EXPECT_EQ(next.usable(kSession), std::nullopt);
        EXPECT_EQ(next.secrets->get().value(), "qml_start");
    }
}

// A start that reads the keychain finishes what the person took back in an earlier run: what the
// record names is deleted from the keychain and the record forgets it, the session at the start
// and the token at the first read of it. A value the record does not name stays: a newer session
// is the one taken. A delete that fails, or a start that could not read the keychain, leaves the
// record as it was for the next start.
TEST(DeclinableStores, AStartDeletesWhatTheRecordNamesAndKeepsTheRest) {
    const StoredCredentials newer = StoredCredentials::ApiKey{"uk_newer"};
    enum class Recorded { values, whole_entries };
    struct Case {
        const char* name;
        Recorded recorded;
        std::optional<StoredCredentials> keychain_session; // the record names kSession
        Start start;
        bool delete_fails;
        std::optional<StoredCredentials> session; // what the start takes
        bool deleted; // what the record names is gone from the keychain, and from the record
    };
    const Case cases[] = {
        {"signed out", Recorded::values, kSession, Start::read, false, {}, true},
        {"signed out, as a whole", Recorded::whole_entries, kSession, Start::read, false, {}, true},
        {"signed in again since", Recorded::values, newer, Start::read, false, newer, true},
        {"the delete fails", Recorded::values, kSession, Start::read, true, {}, false},
        {"the start could not read", Recorded::values, kSession, Start::unread, false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::testing::TempDir dir;
        const auto record = dir.path() / "replaced-secrets.json";
        Keychain keychain;
        fill(keychain, *c.keychain_session, "qml_old");
        {
            ReplacedSecrets earlier(record);
            if (c.recorded == Recorded::values) {
                earlier.add(kSessionEntryUser, kSession.to_stored_text());
                earlier.add(kLocalApiTokenEntryUser, "qml_old");
            } else {
                earlier.add_unknown(kSessionEntryUser);
                earlier.add_unknown(kLocalApiTokenEntryUser);
            }
        }
        if (c.delete_fails) keychain.failure = KeystoreError{"no such interface"};
        auto run = run_over(keychain, record, c.start);
        EXPECT_EQ(run.usable(keychain.credentials.load().value()), c.session);
        EXPECT_EQ(run.secrets->get().value(), std::nullopt);
        const auto session_left = keychain.credentials.load().value();
        const auto token_left = KeychainSecrets(keychain).get().value();
        const ReplacedSecrets after(record);
        if (c.deleted) {
            EXPECT_EQ(session_left, c.session) << "what the record names stayed, or more went";
            EXPECT_EQ(token_left, std::nullopt);
            EXPECT_EQ(read_file(record).value_or("{}"), "{}");
        } else {
            EXPECT_EQ(session_left, kSession);
            EXPECT_EQ(token_left, "qml_old");
            EXPECT_TRUE(after.names(kSessionEntryUser, kSession.to_stored_text()));
            EXPECT_TRUE(after.names(kLocalApiTokenEntryUser, "qml_old"));
        }
    }
}

// A locked keyring also holds the token, unread: a token written since is kept out of the record's
// word for the rest, in this run and the next. A new token the keychain does not take leaves it in
// force at the next start; one it takes replaces it there too.
TEST(DeclinableStores, ATokenWrittenBesideALockedKeyringStaysItsOwn) {
    using Person = KeystoreError::Person;
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "the new token stored" : "the new token not answered");
        qm::testing::TempDir dir;
        const auto record = dir.path() / "replaced-secrets.json";
        Keychain keychain;
        keychain.locked_elsewhere = true;
        fill(keychain, kSession, "qml_old");
        {
            auto run = run_over(keychain, record, Start::unread);
            ASSERT_TRUE(run.secrets->replace("qml_cur"));
        }
        {
            auto run = run_over(keychain, record);
            ASSERT_EQ(run.secrets->get().value(), "qml_cur");
            if (!stored) keychain.failure = KeystoreError{"not answered", Person::unanswered};
            EXPECT_EQ(run.secrets->replace("qml_new").has_value(), stored);
            keychain.failure.reset();
        }
        auto next = run_over(keychain, record);
        EXPECT_EQ(next.secrets->get().value(), stored ? "qml_new" : "qml_cur");
        EXPECT_TRUE(ReplacedSecrets(record).names(kLocalApiTokenEntryUser, "qml_old"));
    }
}

// While the record names the whole entry (another keyring is locked, or the run never read the
// keychain), what the client writes is its own before the keychain takes it: the next start keeps
// it, though the program stopped right after the keychain took it, or the write timed out while
// the keyring applied it late. A write that never landed leaves the value before it in use.
TEST(DeclinableStores, TheNextStartKeepsWhatTheClientWroteLast) {
    enum class Write { renewal, new_token };
    enum class Ends { stops_once_landed, times_out_lands_late, times_out_never_lands };
    struct Case {
        const char* name;
        Start start; // of the run that writes
        Write write;
        Ends ends;
        std::optional<StoredCredentials> session_next_start;
        std::optional<std::string> token_next_start;
    };
    const StoredCredentials renewed = StoredCredentials::Session{"a2", "r2"};
    const KeystoreError timed_out{"the keychain did not answer within 3000 ms"};
    const Case cases[] = {
        {"a renewal, the program stops once it landed", Start::read, Write::renewal,
         Ends::stops_once_landed, renewed, "qml_old"},
        {"a renewal, timed out, landed late", Start::read, Write::renewal,
         Ends::times_out_lands_late, renewed, "qml_old"},
        {"a renewal, timed out, never landed", Start::read, Write::renewal,
         Ends::times_out_never_lands, kSession, "qml_old"},
        {"a new token, the program stops once it landed", Start::read, Write::new_token,
         Ends::stops_once_landed, kSession, "qml_new"},
        {"a new token, timed out, landed late", Start::read, Write::new_token,
         Ends::times_out_lands_late, kSession, "qml_new"},
        {"a new token in a run that never read, the program stops once it landed", Start::unread,
         Write::new_token, Ends::stops_once_landed, kSession, "qml_new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::testing::TempDir dir;
        const auto record = dir.path() / "replaced-secrets.json";
        Keychain keychain;
        keychain.locked_elsewhere = true;
        // An earlier run stored both beside the locked keyring, which may hold older values.
        {
            auto earlier = run_over(keychain, record);
            ASSERT_TRUE(earlier.credentials->save(kSession));
            ASSERT_TRUE(earlier.secrets->set("qml_old"));
        }
        ASSERT_TRUE(ReplacedSecrets(record).replaced_any(kSessionEntryUser));
        std::optional<std::string> left; // the record when the keychain took the write
        {
            auto run = run_over(keychain, record, c.start);
            ASSERT_EQ(run.usable(kSession), kSession);
            if (c.start == Start::read) {
                ASSERT_EQ(run.secrets->get().value(), "qml_old");
            }
            keychain.landed = [&] { left = read_file(record).value(); };
            if (c.ends == Ends::times_out_lands_late) keychain.late = timed_out;
            if (c.ends == Ends::times_out_never_lands) keychain.failure = timed_out;
            auto done = c.write == Write::renewal ? run.credentials->save(renewed)
                                                  : run.secrets->replace("qml_new");
            EXPECT_EQ(done.has_value(), c.ends == Ends::stops_once_landed);
            keychain.landed = nullptr;
            keychain.late.reset();
            keychain.failure.reset();
        }
        if (c.ends == Ends::stops_once_landed) {
            ASSERT_TRUE(left);
            ASSERT_TRUE(write_file_atomic(record, *left));
        }
        auto next = run_over(keychain, record);
        EXPECT_EQ(next.usable(keychain.credentials.load().value()), c.session_next_start);
        EXPECT_EQ(next.secrets->get().value(), c.token_next_start);
    }
}

TEST(DeclinableStores, AWorkingKeychainKeepsEverything) {
    Keychain keychain;
    auto stores = run_over(keychain);
    ASSERT_TRUE(stores.credentials->save(kSession));
    ASSERT_TRUE(stores.secrets->set("qml_token"));
    EXPECT_EQ(keychain.credentials.load().value(), kSession);
    EXPECT_EQ(keychain.secrets.get().value(), "qml_token");
}

} // namespace
} // namespace qm
