/*
 * Checks the standard and URL-safe base64 encoders against fixed plain/encoded pairs, decodes each
 * standard text back to its plain bytes, and checks that the decoder refuses bad input.
 */
#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace qm {
namespace {

// Views the string's characters as raw bytes without copying, in the form the encoders take.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char *plain, *standard, *url;
    };
    const Case cases[] = {{"", "", ""},           {"f", "Zg==", "Zg"},
                          {"fo", "Zm8=", "Zm8"},  {"foo", "Zm9v", "Zm9v"},
                          {"foob", "Zm9vYg==", "Zm9vYg"}, {"\xfb\xff", "+/8=", "-_8"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(bytes(c.plain)), c.standard);
        // The URL form drops the '=' padding, as "Zg==" against "Zg" shows.
        EXPECT_EQ(base64url_encode(bytes(c.plain)), c.url);
        const auto back = base64_decode(c.standard);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
    }
    EXPECT_FALSE(base64_decode("Zm9v!"));
    EXPECT_FALSE(base64_decode("Z"));
}

} // namespace
} // namespace qm
