/*
 * Tests for credential storage. StoredCredentials is written as compact JSON with its members in a
 * fixed order, and it is read back strictly. The in-memory stores each hold one value, and
 * KeystoreError has a prefixed display text. keychain_detail::clear_entry is driven by lambdas for
 * the keychain's remove and write operations. Those lambdas share captured state, so a test can
 * see whether an overwrite happened and what the entry then parses as.
 */
#include <gtest/gtest.h>

#include "keystore/keystore.hpp"

namespace qm {
namespace {

TEST(StoredCredentials, WrittenCompactInFixedOrder) {
    // The embedded quote comes out escaped as \", and "kind" leads, followed by the variant's own
    // members in a set order.
    EXPECT_EQ(StoredCredentials(StoredCredentials::ApiKey{"k\"1"}).to_stored_text(),
              R"({"kind":"apiKey","apiKey":"k\"1"})");
    EXPECT_EQ(StoredCredentials(StoredCredentials::Session{"a", "r"}).to_stored_text(),
              R"({"kind":"session","accessToken":"a","refreshToken":"r"})");
}

TEST(StoredCredentials, ReadingIsStrictAboutShapeAndLenientAboutOrder) {
    // A nullopt in expected means the text must be rejected.
    struct Case {
        const char* text;
        std::optional<StoredCredentials> expected;
    };
    const StoredCredentials session = StoredCredentials::Session{"a", "r"};
    // Member order and unknown members such as "extra" are tolerated. Every other deviation is
    // rejected: a capitalised kind value, a missing or non-string token, a repeated member, an
    // unknown kind, no kind, a non-object, non-JSON, empty text and invalid UTF-8.
    const Case cases[] = {
        {R"({"accessToken":"a","extra":[1],"refreshToken":"r","kind":"session"})", session},
        {R"({"kind":"apiKey","apiKey":"k"})", StoredCredentials::ApiKey{"k"}},
        {R"({"kind":"Session","accessToken":"a","refreshToken":"r"})", std::nullopt},
        {R"({"kind":"session","accessToken":"a"})", std::nullopt},
        {R"({"kind":"session","accessToken":"a","refreshToken":5})", std::nullopt},
        {R"({"kind":"session","kind":"session","accessToken":"a","refreshToken":"r"})",
         std::nullopt},
        {R"({"kind":"apiKey","apiKey":"k","apiKey":"k"})", std::nullopt},
        {R"({"kind":"signedOut"})", std::nullopt},
        {R"({"accessToken":"a","refreshToken":"r"})", std::nullopt},
        {R"(["session"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {"{\"kind\":\"apiKey\",\"apiKey\":\"\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        // The input text is attached to any failure, so the failing row can be identified.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StoredCredentials::from_stored_text(c.text), c.expected);
    }
}

TEST(MemoryStores, HoldOneValue) {
    MemoryCredentialStore creds;
    // load returns a result around an optional; value() unwraps the result, and a nullopt inside
    // means nothing is stored.
    EXPECT_EQ(creds.load().value(), std::nullopt);
    ASSERT_TRUE(creds.save(StoredCredentials::ApiKey{"k"}));
    EXPECT_EQ(creds.load().value(), StoredCredentials(StoredCredentials::ApiKey{"k"}));
    ASSERT_TRUE(creds.clear());
    EXPECT_EQ(creds.load().value(), std::nullopt);

    MemorySecretStore secret;
    // A fresh secret store yields no value, which is distinct from the empty string stored next.
    EXPECT_EQ(secret.get().value(), std::nullopt);
    ASSERT_TRUE(secret.set(""));
    EXPECT_EQ(secret.get().value(), std::string()); // an empty text is kept as it is
}

TEST(KeystoreError, DisplayForm) {
    EXPECT_EQ(KeystoreError{"x"}.display(), "không truy cập được kho mật khẩu của hệ điều hành: x");
}

} // namespace
} // namespace qm

#include "keystore/keychain_store.hpp"

namespace qm {
namespace {

// A keychain that refuses to delete the entry must still not sign the user in again at the next
// start.
TEST(KeychainClear, RefusedDeleteLeavesAnEntryThatLoadsAsSignedOut) {
    // The entry starts out holding a stored API key, like a keychain that still has a sign-in.
    std::optional<std::string> entry =
        StoredCredentials(StoredCredentials::ApiKey{"k"}).to_stored_text();
    bool writable = true;
    auto remove = [&]() -> Result<void, KeystoreError> {
        // Every removal fails with an error that carries no Person value.
        return std::unexpected(KeystoreError{"denied"});
    };
    auto write = [&](const std::string& text) -> Result<void, KeystoreError> {
        if (!writable) return std::unexpected(KeystoreError{"read-only"});
        entry = text;
        return {};
    };
    // When removal fails, clear_entry overwrites the entry and reports success; the written text
    // must not parse as credentials.
    EXPECT_TRUE(keychain_detail::clear_entry(remove, write));
    ASSERT_TRUE(entry);
    EXPECT_EQ(StoredCredentials::from_stored_text(*entry), std::nullopt);

    // Once the overwrite fails too, the result is a failure carrying the removal's "denied" error,
    // not the write's "read-only".
    writable = false;
    auto failed = keychain_detail::clear_entry(remove, write);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "denied");
}

// A delete that met the person ends the sign-out's keychain step: the overwrite would ask again.
TEST(KeychainClear, ADeleteThatMetThePersonIsNotFollowedByAWrite) {
    // For both Person values, clear_entry returns the removal error unchanged, and the counter
    // proves write is never called.
    for (auto person : {KeystoreError::Person::declined, KeystoreError::Person::unanswered}) {
        int writes = 0;
        auto remove = [&]() -> Result<void, KeystoreError> {
            return std::unexpected(KeystoreError{"asked", person});
        };
        auto write = [&](const std::string&) -> Result<void, KeystoreError> {
            ++writes;
            return {};
        };
        auto cleared = keychain_detail::clear_entry(remove, write);
        ASSERT_FALSE(cleared);
        EXPECT_EQ(cleared.error().person, person);
        EXPECT_EQ(writes, 0);
    }
}

} // namespace
} // namespace qm
