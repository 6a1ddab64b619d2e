#include <gtest/gtest.h>

#include <random>
#include <set>

#include "redact/redact.hpp"
#include "util/utf8.hpp"

namespace qm {
namespace {

TEST(Mask, CountsCharactersNotBytes) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"", "****"},
        {"0123456789", "****"},
        {"0123456789A", "0123\u2026789A"},
        {"abcdefghijklmnop", "abcd\u2026mnop"},
        // Eleven Vietnamese letters with diacritics: cut by character, never inside one.
        {"\u1EA1\u1EA3\u00E3\u00E0\u00E1\u00E2\u1EA7\u1EA5\u1EAD\u1EA9\u1EAB",
         "\u1EA1\u1EA3\u00E3\u00E0\u2026\u1EA5\u1EAD\u1EA9\u1EAB"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask(c.input), c.expected) << c.input;
    // Ten multi-byte characters are still short.
    EXPECT_EQ(mask("\u1EA1\u1EA1\u1EA1\u1EA1\u1EA1\u1EA1\u1EA1\u1EA1\u1EA1\u1EA1"), "****");
}

// Invalid bytes count as the lossy decoding counts them (each maximal invalid sequence is one
// character), for the length, the prefix and the suffix alike.
TEST(Mask, InvalidUtf8KeepsFourCharactersOnEachSide) {
    const std::string run64(64, '\x80');
    struct Case {
        const char* name;
        std::string input, expected;
    };
    const Case cases[] = {
        {"stray bytes at the end", "a" + std::string(10, '\x80'),
         "a\x80\x80\x80\u2026\x80\x80\x80\x80"},
        {"a long stray run at the end", "abcdefghijk" + run64, "abcd\u2026\x80\x80\x80\x80"},
        {"a long stray run at the start", run64 + "abcdefghijk", "\x80\x80\x80\x80\u2026hijk"},
        {"a stray run inside", "abcdefg" + std::string(20, '\xBF') + "hijk", "abcd\u2026hijk"},
        {"truncated sequence at the end", "abcdefghijk\xE1\xBB", "abcd\u2026ijk\xE1\xBB"},
        {"truncated sequence at the start", "\xE1\xBB" "abcdefghijk",
         "\xE1\xBB" "abc\u2026hijk"},
        {"over-long two-byte encodings", "\xC0\xAF\xC0\xAF\xC0\xAF\xC0\xAF\xC0\xAF\xC0\xAF",
         "\xC0\xAF\xC0\xAF\u2026\xC0\xAF\xC0\xAF"},
        {"over-long three-byte encodings", "\xE0\x80\x80\xE0\x80\x80\xE0\x80\x80\xE0\x80\x80",
         "\xE0\x80\x80\xE0\u2026\x80\xE0\x80\x80"},
        {"encoded surrogates", "\xED\xA0\x80\xED\xA0\x80\xED\xA0\x80\xED\xA0\x80",
         "\xED\xA0\x80\xED\u2026\x80\xED\xA0\x80"},
        {"stray bytes after a whole character", "\xF0\x9F\x98\x80" + std::string(8, '\x80') + "ab",
         "\xF0\x9F\x98\x80\x80\x80\x80\u2026\x80\x80" "ab"},
        {"ten invalid characters are short", std::string(10, '\x80'), "****"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mask(c.input), c.expected);
    }

    // Over many generated texts: the mask is the text's first four characters, the ellipsis and
    // its last four, each cut where the whole text's characters begin.
    std::mt19937 random(34);
    const char alphabet[] = {'a', '\x80', '\xBF', '\xC0', '\xC3', '\xE1', '\xED', '\xF0', '\x9F'};
    for (int round = 0; round < 3000; ++round) {
        std::string input(11 + random() % 30, ' ');
        for (auto& byte : input)
            byte = alphabet[random() % sizeof alphabet];
        SCOPED_TRACE(::testing::PrintToString(input));
        const std::string out = mask(input);
        if (utf8_count(input) <= 10) {
            EXPECT_EQ(out, "****");
            continue;
        }
        const auto dots = out.find("\u2026");
        ASSERT_NE(dots, std::string::npos);
        const std::string head = out.substr(0, dots), tail = out.substr(dots + 3);
        ASSERT_TRUE(input.starts_with(head) && input.ends_with(tail));
        const std::string middle = input.substr(head.size(), input.size() - head.size() - tail.size());
        EXPECT_EQ(utf8_count(head), 4u);
        EXPECT_EQ(utf8_count(tail), 4u);
        EXPECT_EQ(utf8_count(head) + utf8_count(middle) + utf8_count(tail), utf8_count(input));
    }
}

TEST(RedactSecrets, MasksEachKindOfSecret) {
    struct Case {
        const char* name;
        std::string input, expected;
    };
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N";
    const std::string token40 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789wxyz";
    const Case cases[] = {
        {"jwt", "token " + jwt + " end", "token eyJh\u20260w5N end"},
        {"bearer", "Authorization: Bearer " + token40, "Authorization: Bearer AbCd\u2026wxyz"},
        {"bearer any case, tab", "bearer\t" + token40 + " x", "bearer\tAbCd\u2026wxyz x"},
        {"bearer short", "Bearer abc1234", "Bearer abc1234"},
        {"query value stops at ampersand", "GET /x?password=hunter2&next=1",
         "GET /x?password=****&next=1"},
        {"short value untouched", "code=abc&x=1", "code=abc&x=1"},
        {"json member", R"({"refreshToken":"r-1234567890abcdef","a":1})",
         "{\"refreshToken\":\"r-12\u2026cdef\",\"a\":1}"},
        {"key with spaces and colon", "api_key :  'SECRETVALUE123'", "api_key :  'SECR\u2026E123'"},
        {"proxy key in url", "/client/proxy/current?proxy_key=UK-7a1c",
         "/client/proxy/current?proxy_key=****"},
        {"word boundary needed", "mytoken=abcdefghijkl", "mytoken=abcdefghijkl"},
        {"unicode letter is a word char", "\u00E9token=abcdefghijkl", "\u00E9token=abcdefghijkl"},
        {"no-break space is white space", "password=\u00A0value123456", "password=\u00A0valu\u20263456"},
        {"uuid with prefix", "key UK-0f8fad5b-d9cb-469f-a165-70867728950e ok",
         "key UK-0\u2026950e ok"},
        {"uuid in upper case", "id=0F8FAD5B-D9CB-469F-A165-70867728950E",
         "id=0F8F\u2026950E"},
        {"uuid glued to a word", "x0f8fad5b-d9cb-469f-a165-70867728950e",
         "x0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"uuid then a letter", "0f8fad5b-d9cb-469f-a165-70867728950e\u00E9",
         "0f8fad5b-d9cb-469f-a165-70867728950e\u00E9"},
        {"uuid between dashes", "\u2014" "0f8fad5b-d9cb-469f-a165-70867728950e\u2014x",
         "\u2014" "0f8f\u2026950e\u2014x"},
        {"quoted value with spaces", "password = 'abcdefghijklm',", "password = 'abcd\u2026jklm',"},
        {"local api token", "qml_abcdefghijklmnopqrstuvwxyz012345", "qml_\u20262345"},
        {"local api token too short", "qml_abcdefghijklmno", "qml_abcdefghijklmno"},
        // A value keeps its last character even when that is not a word character.
        {"value ends in punctuation", "password=abcdefghijk! x", "password=abcd\u2026ijk! x"},
        {"value ends in a dash", "token=abcdefghij-&a=1", "token=abcd\u2026hij-&a=1"},
        {"value ends in a non-ascii digit", "api_key=\u0661\u0660.\u0662\u0660.\u0663\u0660.\u0664\u0660",
         "api_key=\u0661\u0660.\u0662\u2026\u0660.\u0664\u0660"},
        // Under case folding the token class holds U+212A (KELVIN SIGN) and U+017F (LONG S).
        {"bearer token starts with a folded letter", "Bearer \u212Aabcdefghij",
         "Bearer \u212Aabc\u2026ghij"},
        {"bearer token ends with a folded letter", "Bearer abcdefghij\u017F",
         "Bearer abcd\u2026hij\u017F"},
        // Circled letters are alphabetic, hence word characters: no boundary after them.
        {"circled letter before a key", "\u24B6token=abcdefghijkl", "\u24B6token=abcdefghijkl"},
        {"circled letter after a uuid", "0f8fad5b-d9cb-469f-a165-70867728950e\u24E9",
         "0f8fad5b-d9cb-469f-a165-70867728950e\u24E9"},
        {"squared letter before a local api token", "\U0001F130qml_abcdefghijklmnopq",
         "\U0001F130qml_abcdefghijklmnopq"},
        {"nothing to hide", "Kết nối 127.0.0.1:21001 thành công", "Kết nối 127.0.0.1:21001 thành công"},
        {"ip addresses kept in logs", "upstream 10.20.30.40:8080", "upstream 10.20.30.40:8080"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.name;
}

TEST(RedactSecrets, InvalidUtf8NeitherHidesASecretNorIsChangedForNothing) {
    struct Case {
        const char* name;
        std::string input, expected;
    };
    const Case cases[] = {
        // A stray byte reads as U+FFFD: a boundary before a key, a character inside a value.
        {"byte before a key", "\xFFtoken=abcdefghijkl", "\uFFFDtoken=abcd\u2026ijkl"},
        {"byte inside a value", "password=abc\xFF" "defghijkl x", "password=abc\uFFFD\u2026ijkl x"},
        {"byte around a uuid", "\xFF" "0f8fad5b-d9cb-469f-a165-70867728950e\xFF",
         "\uFFFD0f8f\u2026950e\uFFFD"},
        {"byte before a local api token", "\xC3qml_abcdefghijklmnopqrs", "\uFFFDqml_\u2026pqrs"},
        {"nothing matched: text kept as it was", "token\xFF=x", "token\xFF=x"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.name;
}

TEST(RedactSecrets, MasksEveryMatchOnLongLines) {
    std::string line, expected;
    for (int i = 0; i < 2000; ++i) {
        line += "token=abcdefghijkl&";
        expected += "token=abcd\u2026ijkl&";
    }
    EXPECT_EQ(redact_secrets(line), expected);
    // A hostile line without any separator stays linear and unchanged.
    const std::string hostile(1 << 20, 'a');
    EXPECT_EQ(redact_secrets(hostile), hostile);
}

TEST(MaskIpv4, HidesTheLastTwoNumbersExceptLoopback) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"from 127.0.0.1 to 10.20.30.40", "from 127.0.0.1 to 10.20.x.x"},
        {"version 1.2.3.4", "version 1.2.x.x"},
        {"999.999.999.999", "999.999.x.x"},
        {"1.2.3.4.5", "1.2.x.x.5"},
        {"a1.2.3.4", "a1.2.3.4"},
        {"1234.1.1.1", "1234.1.1.1"},
        {"8.8.8.8,1.1.1.1", "8.8.x.x,1.1.x.x"},
        {"\u2014" "10.20.30.40\u2014", "\u2014" "10.20.x.x\u2014"},
        {"\u0661\u0660.\u0662\u0660.\u0663\u0660.\u0664\u0660 end",
         "\u0661\u0660.\u0662\u0660.x.x end"},      // decimal digits of any script
        {"\u00E910.20.30.40", "\u00E910.20.30.40"},    // a letter before: no boundary
        {"\u24B610.20.30.40", "\u24B610.20.30.40"},    // a circled letter is a letter too
        {"no address", "no address"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_ipv4(c.input), c.expected) << c.input;
}

TEST(Tokens, AreUrlSafeRandomAndOfFixedLength) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string t = random_token();
        ASSERT_EQ(t.size(), 43u);
        ASSERT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
    const std::string api = generate_api_token();
    EXPECT_EQ(api.size(), 47u);
    EXPECT_EQ(api.rfind("qml_", 0), 0u);
    EXPECT_EQ(redact_secrets(api), mask(api));
}

} // namespace
} // namespace qm
