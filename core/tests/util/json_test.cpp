/*
 * Checks that JSON parsing reports bad text as a failed result rather than an exception, refuses a
 * NUL byte anywhere in the text, replaces invalid UTF-8 with U+FFFD on both reading and writing,
 * and that the ordered variant keeps member order.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"

namespace qm {
namespace {

TEST(Json, ParseReportsFailureAsAValue) {
    EXPECT_FALSE(parse_json("{"));
    EXPECT_FALSE(parse_json(""));
    EXPECT_FALSE(parse_json("<html>blocked</html>"));
    const auto ok = parse_json(R"({"a": [1, 2]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["a"][1], 2);
}

TEST(Json, ANulByteAnywhereIsRefused) {
    // The explicit lengths keep the embedded NUL bytes, which the plain const char* string
    // constructor would stop at.
    for (const std::string& text : {std::string("{}\0x", 4), std::string("{\"a\":1}\0", 8),
                                   std::string("\0{}", 3), std::string("[1,\0 2]", 7)})
        EXPECT_FALSE(parse_json(text)) << ::testing::PrintToString(text);
    EXPECT_FALSE(parse_ordered_json(std::string("{}\0{}", 5)));
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
    const auto parsed = parse_json("{\"name\": \"ab\xFF\"}");
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["name"], "ab\uFFFD");
    Json value = {{"name", std::string("x\xC3")}};
    EXPECT_EQ(dump_json(value), "{\"name\":\"x\uFFFD\"}");
}

TEST(Json, OrderedKeepsMemberOrder) {
    OrderedJson o;
    o["zeta"] = 1;
    o["alpha"] = 2;
    // Members come out in insertion order, not sorted by key.
    EXPECT_EQ(dump_json(o), R"({"zeta":1,"alpha":2})");
    const auto parsed = parse_ordered_json(R"({"b":1,"a":2})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(dump_json(*parsed), R"({"b":1,"a":2})");
}

} // namespace
} // namespace qm
