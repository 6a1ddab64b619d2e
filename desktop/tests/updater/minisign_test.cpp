/*
 * Checks the minisign verifier against minisign's published test vector and against keys made by a
 * local TestSigner. Keys and signatures are read either from plain file text
 * (parse_public_key_file, parse_signature_text) or from base64 of that whole text
 * (parse_public_key, parse_signature). verify_minisign checks file bytes against a parsed
 * signature and key. verify_release takes the base64 signature text and must also find the
 * expected version in the trusted comment. Most tests change one thing in a good signature and
 * expect it to be refused.
 */
#include <gtest/gtest.h>

#include "test_signer.hpp"
#include "updater/minisign.hpp"
#include "util/base64.hpp"

namespace qm::updater {
namespace {

// Reinterprets the characters in place without copying, so the span is valid only while the viewed
// storage lives. Callers pass literals or strings that outlive the call.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Base64-encodes a whole text, which is the form parse_public_key, parse_signature and
// verify_release are given here.
std::string b64(std::string_view s) {
    return base64_encode(bytes(s));
}

// minisign's own published example: a key, the 4-byte file "test" and its signature.
constexpr std::string_view kVectorKeyLine = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
constexpr std::string_view kVectorSignatureLine =
    "RUQf6LRCGA9i559r3g7V1qNyJDApGip8MfqcadIgT9CuhV3EMhHoN1mGTkUidF/"
    "z7SrlQgXdy8ofjb7bNJJylDOocrCo8KLzZwo=";
// The global signature, checked by the verifier, covers this tab-separated trusted comment.
constexpr std::string_view kVectorComment = "timestamp:1556193335\tfile:test";
constexpr std::string_view kVectorGlobal =
    "y/rUw2y8/hOUYjZU71eHp/Wo1KZ40fGy2VJEDl34XMJM+TX48Ss/17u3IvIfbVR1FkZZSNCisQbuQY+bHwhEBg==";

// Two lines: the untrusted comment with the key id, then the key line, ending in a newline.
std::string vector_key_file() {
    return "untrusted comment: minisign public key E7620F1842B4E81F\n" + std::string(kVectorKeyLine) +
           "\n";
}

// With the defaults this rebuilds the published four-line signature exactly. Overriding one
// argument swaps in a single altered part and keeps the rest.
std::string vector_signature(std::string_view line = kVectorSignatureLine,
                             std::string_view comment = kVectorComment,
                             std::string_view global = kVectorGlobal) {
    return "untrusted comment: signature from minisign secret key\n" + std::string(line) + "\n" +
           "trusted comment: " + std::string(comment) + "\n" + std::string(global) + "\n";
}

TEST(Minisign, PublishedVectorVerifies) {
    auto key = parse_public_key(b64(vector_key_file()));
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key_id_hex(key->key_id), "E7620F1842B4E81F");
    auto sig = parse_signature(b64(vector_signature()));
    ASSERT_TRUE(sig) << sig.error().message;
    // The published signature line is expected to parse as the prehashed kind.
    EXPECT_TRUE(sig->prehashed);
    EXPECT_EQ(sig->trusted_comment, kVectorComment);
    auto verified = verify_minisign(bytes("test"), *sig, *key);
    EXPECT_TRUE(verified) << verified.error().message;
}

// Any one byte changed, in the file or anywhere in what was signed, and nothing verifies.
TEST(Minisign, PublishedVectorWithOneByteChangedFails) {
    // This takes the plain file text, not base64 like parse_public_key above.
    const auto key = *parse_public_key_file(vector_key_file());
    auto verifies = [&](std::string_view file, const std::string& text) {
        auto sig = parse_signature_text(text);
        // Short-circuits, so a signature that no longer parses also counts as not verifying.
        return sig && verify_minisign(bytes(file), *sig, key).has_value();
    };
    ASSERT_TRUE(verifies("test", vector_signature()));
    // "tesu" changes the last byte by one. "test\n" appends a byte.
    EXPECT_FALSE(verifies("tesu", vector_signature()));
    EXPECT_FALSE(verifies("test\n", vector_signature()));

    // Decoding first lets each flip hit exactly one raw byte, whichever field it falls in. XOR
    // 0x01 flips the lowest bit, e.g. 0x52 becomes 0x53.
    const auto sig_raw = *base64_decode(kVectorSignatureLine);
    const auto global_raw = *base64_decode(kVectorGlobal);
    for (std::size_t i = 0; i < sig_raw.size(); ++i) {
        auto changed = sig_raw;
        changed[i] ^= 0x01;
        EXPECT_FALSE(verifies("test", vector_signature(base64_encode(changed)))) << "byte " << i;
    }
    for (std::size_t i = 0; i < global_raw.size(); ++i) {
        auto changed = global_raw;
        changed[i] ^= 0x01;
        EXPECT_FALSE(verifies("test", vector_signature(kVectorSignatureLine, kVectorComment,
                                                       base64_encode(changed))))
            << "byte " << i;
    }
    // Flipped as text, e.g. 't' (0x74) becomes 'u' (0x75), and the tab (0x09) becomes 0x08, so a
    // separator is also broken.
    std::string comment(kVectorComment);
    for (std::size_t i = 0; i < comment.size(); ++i) {
        auto changed = comment;
        changed[i] ^= 0x01;
        EXPECT_FALSE(verifies("test", vector_signature(kVectorSignatureLine, changed)))
            << "byte " << i;
    }
}

TEST(Minisign, TestSignerMakesWhatTheVerifierAccepts) {
    testing::TestSigner signer;
    const auto key = parse_public_key(signer.pubkey_base64());
    ASSERT_TRUE(key) << key.error().message;
    // Covers both signing modes. "ED"/"Ed" labels which one failed.
    for (bool prehashed : {true, false}) {
        auto text = signer.sign("artifact bytes", "file:x\tversion:1.2.3", prehashed);
        auto verified = verify_release(bytes("artifact bytes"), text.base64(), *key, "1.2.3");
        EXPECT_TRUE(verified) << (prehashed ? "ED: " : "Ed: ") << verified.error().message;
    }
}

// Every way a release's signature can be wrong: refused, whatever the reason.
TEST(Minisign, SignatureFailures) {
    const std::string file = "the release's bytes";
    testing::TestSigner ours;
    testing::TestSigner other;
    // The key id matches, so refusal must come from the signature check itself, not from an id
    // comparison.
    testing::TestSigner same_id(ours.key_id()); // same key id, other key bytes
    const auto key = *parse_public_key(ours.pubkey_base64());
    const std::string good_comment = "timestamp:1\tfile:quillmark\tversion:0.2.1";

    // Edits the comment after signing, so the global signature no longer covers it.
    auto edited_comment = [&] {
        auto s = ours.sign(file, good_comment);
        s.trusted_comment = "timestamp:1\tfile:quillmark\tversion:0.2.2";
        return s.base64();
    };
    auto with_comment = [&](std::string comment) { return ours.sign(file, comment).base64(); };
    // Replaces byte 1 of the decoded signature line, inside the algorithm field, then re-encodes
    // it.
    auto unknown_algorithm = [&] {
        auto s = ours.sign(file, good_comment);
        auto raw = *base64_decode(s.signature_line);
        raw[1] = 'X';
        s.signature_line = base64_encode(raw);
        return s.base64();
    };
    // For 3, rfind starting at size-2 skips the final newline. In "a\nb\nc\nd\n" (size 8) it finds
    // index 5, leaving "a\nb\nc\n". For 5, one extra line is appended. Other counts return the
    // text whole.
    auto lines = [&](int count) {
        auto s = ours.sign(file, good_comment);
        std::string text = s.text();
        if (count == 3) text = text.substr(0, text.rfind('\n', text.size() - 2) + 1);
        if (count == 5) text += "extra\n";
        return b64(text);
    };

    struct Case {
        const char* name;
        std::string file;
        std::string signature;
    };
    // Each case must fail against "0.2.1". "0.2.1-beta" shows the version field is compared whole,
    // not by prefix.
    const Case cases[] = {
        {"tampered file", file + "!", ours.sign_release(file, "0.2.1")},
        {"another key", file, other.sign_release(file, "0.2.1")},
        {"same key id, other key bytes", file, same_id.sign_release(file, "0.2.1")},
        {"trusted comment edited", file, edited_comment()},
        {"no version field", file, with_comment("timestamp:1\tfile:quillmark")},
        {"two version fields", file,
         with_comment("timestamp:1\tversion:0.2.1\tfile:quillmark\tversion:0.2.1")},
        {"another version", file, ours.sign_release(file, "0.2.2")},
        {"version as a prefix only", file, with_comment("version:0.2.1-beta")},
        {"bad base64", file, "not*base64"},
        {"text not UTF-8", file, b64("\xff\xfe\n\n\n\n")},
        {"three lines", file, lines(3)},
        {"five lines", file, lines(5)},
        {"unknown algorithm", file, unknown_algorithm()},
    };
    for (const auto& c : cases) {
        auto result = verify_release(bytes(c.file), c.signature, key, "0.2.1");
        EXPECT_FALSE(result) << c.name;
    }
    // The unaltered signature still verifies, so the failures above come from each change and not
    // from the setup.
    EXPECT_TRUE(verify_release(bytes(file), ours.sign_release(file, "0.2.1"), key, "0.2.1"));
}

TEST(Minisign, SignedVersionIsOneTabSeparatedField) {
    struct Case {
        const char* comment;
        std::optional<std::string> version;
    };
    // An empty "version:" yields an empty string, not an absent value.
    const Case cases[] = {
        {"version:0.2.1", "0.2.1"},
        {"timestamp:1\tversion:0.2.1\tfile:q", "0.2.1"},
        {"timestamp:1 version:0.2.1", std::nullopt}, // a space does not separate fields
        {"", std::nullopt},
        {"version:", ""},
    };
    for (const auto& c : cases) {
        MinisignSignature sig;
        sig.trusted_comment = c.comment;
        auto v = signed_version(sig);
        // Turns v into a std::optional so absent and present results compare against the expected
        // case.
        EXPECT_EQ(v ? std::optional(*v) : std::nullopt, c.version) << c.comment;
    }
}

TEST(Minisign, PublicKeyRefusals) {
    testing::TestSigner signer;
    const std::string file = signer.public_key_file();
    EXPECT_TRUE(parse_public_key_file(file));
    // Keeps only the key line, dropping the untrusted comment line.
    EXPECT_FALSE(parse_public_key_file(file.substr(file.find('\n') + 1))); // no comment line
    EXPECT_FALSE(parse_public_key("%%%"));
    EXPECT_FALSE(parse_public_key_file("untrusted comment: x\nRWQf6LRCGA9i\n")); // short
}

} // namespace
} // namespace qm::updater
