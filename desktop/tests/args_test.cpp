/*
 * Checks how Args reads one named argument out of a JSON payload, and exactly which values it
 * refuses. Each ArgCase holds a payload and a reader for the key `keyId`. The test parses the
 * payload, wraps it in Args for `some_command`, and compares the reader's output with the expected
 * text. The reader's output is either the value rendered as text or the text of the BridgeError.
 * The adapters reader, required and optional turn a member read or a converter read into the same
 * std::function shape, so every argument type runs through one test body.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "commands/args.hpp"

namespace qm::commands {
namespace {

// One argument read from a payload, as the page sends it, against the answer.
struct ArgCase {
    // Used as the gtest parameter name by the generator at the end of the instantiation, so each
    // name must be unique and made only of letters, digits and underscores.
    const char* name;
    // JSON text; if parse_json refuses it, the ASSERT in the test stops the case before any read
    // is tried.
    const char* payload;
    // Built by reader, required or optional below. It returns the value rendered by show, or
    // passes the BridgeError through unchanged.
    std::function<Result<std::string, BridgeError>(const Args&)> read;
    std::string expected; // the value as text, or the bridge error's text
};

// Catch-all renderer for anything fmt can format; a bool comes out as "false" or "true", which the
// "bool" case relies on.
template <class T> std::string show(const T& value) {
    return fmt::format("{}", value);
}
// Chosen over the catch-all for optional results, so an absent or null key renders as "none" and a
// given one as its value.
template <class T> std::string show(const std::optional<T>& value) {
    return value ? show(*value) : "none";
}
// A plain overload, preferred over the template for i64 lists: {3,-1,2} renders as "[3,-1,2]" and
// an empty list as "[]".
std::string show(const std::vector<std::int64_t>& values) {
    return fmt::format("[{}]", fmt::join(values, ","));
}

// Adapts a const Args member that takes only the key. key is a string_view copied into the lambda,
// so its characters must outlive the function; every case passes a string literal.
template <class T>
std::function<Result<std::string, BridgeError>(const Args&)>
reader(ArgResult<T> (Args::*read)(std::string_view) const, std::string_view key) {
    return [=](const Args& args) -> Result<std::string, BridgeError> {
        // Calls through the member pointer; on failure the error is forwarded so the test can
        // compare its text.
        auto value = (args.*read)(key);
        if (!value) return std::unexpected(value.error());
        return show(*value);
    };
}
// For reads that go through a converter such as to_u32. Args::required applies the converter to
// the key's JSON and fails when the key is missing.
template <class T>
std::function<Result<std::string, BridgeError>(const Args&)>
required(Result<T, std::string> (*convert)(const Json&), std::string_view key) {
    return [=](const Args& args) -> Result<std::string, BridgeError> {
        auto value = args.required<T>(key, convert);
        if (!value) return std::unexpected(value.error());
        return show(*value);
    };
}
// Same as required, but the result is an optional, so a missing or null key renders as "none"
// through the optional show overload.
template <class T>
std::function<Result<std::string, BridgeError>(const Args&)>
optional(Result<T, std::string> (*convert)(const Json&), std::string_view key) {
    return [=](const Args& args) -> Result<std::string, BridgeError> {
        auto value = args.optional<T>(key, convert);
        if (!value) return std::unexpected(value.error());
        return show(*value);
    };
}

class ReadArgument : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ReadArgument, AcceptsExactlyItsTypeAndRange) {
    const auto& c = GetParam();
    auto payload = parse_json(c.payload);
    ASSERT_TRUE(payload) << c.payload;
    // The command name given here is the one every expected error names; see kBad.
    auto read = c.read(Args("some_command", *payload));
    // One string comparison covers both outcomes, so a read that succeeds where an error was
    // expected (or the reverse) shows up as a text mismatch.
    EXPECT_EQ(read ? *read : read.error().text, c.expected);
}

// Prefix of every expected error text; it names the key and the command passed to Args.
const std::string kBad = "invalid args `keyId` for command `some_command`: ";

// Limits worked through: 9223372036854775807 is accepted, one above is reported as an integer out
// of range for i64, and 2^64 no longer fits u64, so it reaches the reader as a floating point
// 1.8446744073709552e+19. Quoted digits, 5.0, 1e3 and booleans are all refused by type. Lookup is
// case-sensitive ("keyid" counts as missing), and a non-object payload reads as a missing key.
// Null is refused by a required read but reads as "none" through an optional one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadArgument,
    ::testing::Values(
        ArgCase{"i64", R"({"keyId":42})", reader(&Args::integer, "keyId"), "42"},
        ArgCase{"i64_negative", R"({"keyId":-5})", reader(&Args::integer, "keyId"), "-5"},
        ArgCase{"i64_largest", R"({"keyId":9223372036854775807})", reader(&Args::integer, "keyId"),
                "9223372036854775807"},
        ArgCase{"i64_smallest", R"({"keyId":-9223372036854775808})",
                reader(&Args::integer, "keyId"), "-9223372036854775808"},
        ArgCase{"i64_one_above", R"({"keyId":9223372036854775808})",
                reader(&Args::integer, "keyId"),
                kBad + "invalid value: integer `9223372036854775808`, expected i64"},
        ArgCase{"i64_beyond_u64", R"({"keyId":18446744073709551616})",
                reader(&Args::integer, "keyId"),
                kBad + "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
        ArgCase{"i64_quoted_digit", R"({"keyId":"5"})", reader(&Args::integer, "keyId"),
                kBad + "invalid type: string \"5\", expected i64"},
        ArgCase{"i64_float", R"({"keyId":5.0})", reader(&Args::integer, "keyId"),
                kBad + "invalid type: floating point `5.0`, expected i64"},
        ArgCase{"i64_exponent", R"({"keyId":1e3})", reader(&Args::integer, "keyId"),
                kBad + "invalid type: floating point `1000.0`, expected i64"},
        ArgCase{"i64_bool", R"({"keyId":true})", reader(&Args::integer, "keyId"),
                kBad + "invalid type: boolean `true`, expected i64"},
        ArgCase{"required_null", R"({"keyId":null})", reader(&Args::integer, "keyId"),
                kBad + "invalid type: null, expected i64"},
        ArgCase{"required_absent", R"({"keyid":1})", reader(&Args::integer, "keyId"),
                kBad + "command some_command missing required key keyId"},
        ArgCase{"not_an_object", R"([1,2])", reader(&Args::integer, "keyId"),
                kBad + "command some_command missing required key keyId"},
        ArgCase{"optional_absent", R"({})", reader(&Args::optional_integer, "keyId"), "none"},
        ArgCase{"optional_null", R"({"keyId":null})", reader(&Args::optional_integer, "keyId"),
                "none"},
        ArgCase{"optional_given", R"({"keyId":7,"other":"x"})",
                reader(&Args::optional_integer, "keyId"), "7"},
        ArgCase{"optional_wrong", R"({"keyId":[]})", reader(&Args::optional_integer, "keyId"),
                kBad + "invalid type: sequence, expected i64"},
        ArgCase{"u64_negative", R"({"keyId":-1})", optional<std::uint64_t>(to_u64, "keyId"),
                kBad + "invalid value: integer `-1`, expected u64"},
        ArgCase{"u64_largest", R"({"keyId":18446744073709551615})",
                optional<std::uint64_t>(to_u64, "keyId"), "18446744073709551615"},
        ArgCase{"u32_too_big", R"({"keyId":4294967296})", required<std::uint32_t>(to_u32, "keyId"),
                kBad + "invalid value: integer `4294967296`, expected u32"},
        ArgCase{"u32_largest", R"({"keyId":4294967295})", required<std::uint32_t>(to_u32, "keyId"),
                "4294967295"},
        ArgCase{"u32_negative", R"({"keyId":-5})", required<std::uint32_t>(to_u32, "keyId"),
                kBad + "invalid value: integer `-5`, expected u32"},
        ArgCase{"u16_too_big", R"({"keyId":65536})", optional<std::uint16_t>(to_u16, "keyId"),
                kBad + "invalid value: integer `65536`, expected u16"},
        ArgCase{"u16_largest", R"({"keyId":65535})", optional<std::uint16_t>(to_u16, "keyId"),
                "65535"},
        ArgCase{"u16_fraction", R"({"keyId":5.7})", optional<std::uint16_t>(to_u16, "keyId"),
                kBad + "invalid type: floating point `5.7`, expected u16"},
        ArgCase{"bool", R"({"keyId":false})", reader(&Args::boolean, "keyId"), "false"},
        ArgCase{"bool_from_int", R"({"keyId":0})", reader(&Args::boolean, "keyId"),
                kBad + "invalid type: integer `0`, expected a boolean"},
        ArgCase{"text", R"({"keyId":"x y"})", reader(&Args::text, "keyId"), "x y"},
        ArgCase{"text_from_object", R"({"keyId":{}})", reader(&Args::text, "keyId"),
                kBad + "invalid type: map, expected a string"},
        ArgCase{"array", R"({"keyId":[3,-1,2]})", reader(&Args::integers, "keyId"), "[3,-1,2]"},
        ArgCase{"array_empty", R"({"keyId":[]})", reader(&Args::integers, "keyId"), "[]"},
        ArgCase{"array_bad_element", R"({"keyId":[1,"2"]})", reader(&Args::integers, "keyId"),
                kBad + "invalid type: string \"2\", expected i64"},
        ArgCase{"array_from_int", R"({"keyId":1})", reader(&Args::integers, "keyId"),
                kBad + "invalid type: integer `1`, expected a sequence"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qm::commands
