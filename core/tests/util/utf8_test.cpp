#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace qm {
namespace {

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"Vi\xE1\xBB\x87t", "Vi\xE1\xBB\x87t"},                // valid "Việt" kept
        {"a\xFF" "b", "a\uFFFD" "b"},                          // stray byte
        {"a\xE1\xBB", "a\uFFFD"},                              // truncated sequence: one U+FFFD
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},                // surrogate: each byte replaced
        {"\xC0\xAF", "\uFFFD\uFFFD"},                          // overlong
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},      // above U+10FFFF
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                      // a real U+FFFD is valid
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
        EXPECT_EQ(utf8_valid(c.input), c.input == c.expected) << c.input;
    }
}

TEST(Utf8, CountsPrefixesAndSuffixesByCharacter) {
    const std::string text = "Nguy\xE1\xBB\x85n V\xC4\x83n"; // "Nguyễn Văn": 10 characters
    EXPECT_EQ(utf8_count(text), 10u);
    EXPECT_EQ(utf8_prefix(text, 5), "Nguy\xE1\xBB\x85");
    EXPECT_EQ(utf8_suffix(text, 2), "\xC4\x83n");
    EXPECT_EQ(utf8_prefix(text, 99), text);
    EXPECT_EQ(utf8_suffix("ab", 5), "ab");
    // Invalid bytes split into characters as decoding forwards splits them.
    EXPECT_EQ(utf8_suffix("a" + std::string(10, '\x80'), 2), "\x80\x80");
    EXPECT_EQ(utf8_suffix("\xE1\xBB\x80\x80\x80", 2), "\x80\x80");
    EXPECT_EQ(utf8_suffix("x\xE1\xBB", 1), "\xE1\xBB");
    EXPECT_EQ(utf8_suffix("\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_suffix(std::string(9, '\x80') + "\xF0\x9F\x98\x80", 2),
              "\x80\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_suffix("abc", 0), "");
    EXPECT_EQ(utf8_count(""), 0u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"  a b \t\n", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},                 // no-break space, ideographic space
        {"\xE2\x80\x82\xE2\x80\xA8y\xC2\x85", "y"},     // en space, line separator, NEL
        {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},             // zero-width space is not White_Space
        {"\xE1\xBB\x87", "\xE1\xBB\x87"},               // a letter whose bytes are not spaces
        {" \xC2\xA0 ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_trim(c.input), c.expected) << c.input;
}

} // namespace
} // namespace qm
