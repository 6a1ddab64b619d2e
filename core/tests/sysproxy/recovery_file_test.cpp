/*
 * Checks the recovery record's JSON form. recovery_file_text writes pretty JSON in a fixed member
 * order, with null for absent values. parse_recovery_file reads it back, ignores unknown or
 * damaged optional members and rejects any record missing or mistyping a required one.
 * read_recovery_file tells a missing file (an empty optional) from an unreadable one (an Io
 * error). Earlier applied configurations round-trip through "earlierApplied", while
 * "previousApplied" holds only the latest one.
 */
#include <gtest/gtest.h>

#include "peers/temp_dir.hpp"
#include "sysproxy/recovery_file.hpp"
#include "util/file.hpp"
#include "util/json.hpp"

namespace qm::test {
namespace {

// Fixed owner pid and timestamp so the expected text below can be matched exactly.
RecoveryFile sample() {
    RecoveryFile f;
    f.snapshot = {0u, "proxy.corp.example:8080", std::nullopt, std::nullopt};
    f.applied = {"127.0.0.1", 21001, {"localhost", "*.lan"}};
    f.owner_pid = 4242;
    f.created_at = "2026-12-14T16:07:18.5+00:00";
    return f;
}

TEST(RecoveryFileText, IsPrettyWithFixedOrderAndNullForAbsent) {
    // Absent override and script URL come out as null, not left out, and members keep this order
    // whatever the struct holds.
    EXPECT_EQ(recovery_file_text(sample()), R"({
  "version": 1,
  "snapshot": {
    "proxyEnable": 0,
    "proxyServer": "proxy.corp.example:8080",
    "proxyOverride": null,
    "autoConfigUrl": null
  },
  "applied": {
    "host": "127.0.0.1",
    "port": 21001,
    "bypass": [
      "localhost",
      "*.lan"
    ]
  },
  "ownerPid": 4242,
  "createdAt": "2026-12-14T16:07:18.5+00:00"
})");
}

TEST(RecoveryFileText, RoundTripsWithANativeSnapshotAndEarlierPorts) {
    RecoveryFile f = sample();
    // A nullopt value in a native snapshot has to survive the round trip as null.
    f.native = NativeSnapshot{"gsettings:x", {{"mode", "'manual'"}, {"http.port", std::nullopt}}};
    f.earlier_applied = {ProxyConfig{"127.0.0.1", 20001, {"localhost"}},
                         ProxyConfig{"127.0.0.1", 20002, {}}};
    const auto text = recovery_file_text(f);
    auto back = parse_recovery_file(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, f);
    // Readers that know one earlier port only find the latest.
    auto json = parse_json(text);
    ASSERT_TRUE(json);
    // previousApplied carries the last of earlier_applied, here port 20002.
    EXPECT_EQ((*json)["previousApplied"]["port"], 20002);
}

// A file of a version that kept one earlier port, or one whose list is damaged: what can be read
// is kept.
TEST(RecoveryFileText, ReadsEarlierPortsFromEitherMember) {
    const std::string head =
        R"({"version":1,"snapshot":{},"applied":{"host":"h","port":1,"bypass":[]},"ownerPid":1,"createdAt":"x")";
    const std::string p2 = R"({"host":"h","port":2,"bypass":[]})";
    const std::string p3 = R"({"host":"h","port":3,"bypass":[]})";
    struct Case {
        std::string members;
        std::vector<std::uint16_t> ports;
    };
    // Only previousApplied gives {2}; a readable earlierApplied wins, giving {2, 3}; a list with
    // one bad entry is dropped whole, and previousApplied gives {3}; a non-array earlierApplied
    // with no previousApplied gives nothing.
    for (const Case& c : {Case{R"(,"previousApplied":)" + p2, {2}},
                          Case{R"(,"earlierApplied":[)" + p2 + "," + p3 +
                                   R"(],"previousApplied":)" + p3,
                               {2, 3}},
                          Case{R"(,"earlierApplied":[)" + p2 + R"(,{"port":"x"}],"previousApplied":)" +
                                   p3,
                               {3}},
                          Case{R"(,"earlierApplied":5)", {}}}) {
        SCOPED_TRACE(c.members);
        auto parsed = parse_recovery_file(head + c.members + "}");
        ASSERT_TRUE(parsed) << parsed.error();
        std::vector<std::uint16_t> ports;
        for (const auto& config : parsed->earlier_applied)
            ports.push_back(config.port);
        EXPECT_EQ(ports, c.ports);
    }
}

struct ParseCase {
    const char* name;
    std::string text;
    bool readable;
};

// Left without its closing brace so cases can add members or end it; the members come in reverse
// order and the snapshot is empty.
const std::string kGood =
    R"({"createdAt":"x","ownerPid":1,"applied":{"host":"h","port":1,"bypass":[]},"snapshot":{},"version":1)";

class ParseRecoveryFile : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRecoveryFile, AcceptsOnlyTheCompleteRecord) {
    auto parsed = parse_recovery_file(GetParam().text);
    EXPECT_EQ(parsed.has_value(), GetParam().readable) << (parsed ? "" : parsed.error());
}

// Order, whitespace, unknown members and a damaged optional member are tolerated. Trailing
// content, a second object, broken JSON, a non-object, a missing required member, a port above
// 65535, a negative pid, a version written as 1.0, a wrongly typed value and invalid UTF-8 are all
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRecoveryFile,
    ::testing::Values(
        ParseCase{"any_order_missing_snapshot_members", kGood + "}", true},
        ParseCase{"trailing_white_space", kGood + "}\n \t\r\n", true},
        ParseCase{"unknown_members_ignored", kGood + R"(,"extra":[1,2],"nativeSnapshot":5})", true},
        ParseCase{"malformed_earlier_port_ignored", kGood + R"(,"previousApplied":{"port":"x"}})",
                  true},
        ParseCase{"trailing_content", kGood + "}x", false},
        ParseCase{"two_objects", kGood + "}{}", false},
        ParseCase{"broken_json", "{\"version\": 1,", false}, ParseCase{"empty", "", false},
        ParseCase{"not_an_object", "[]", false},
        ParseCase{
            "no_owner_pid",
            R"({"version":1,"snapshot":{},"applied":{"host":"h","port":1,"bypass":[]},"createdAt":"x"})",
            false},
        ParseCase{
            "applied_without_bypass",
            R"({"version":1,"snapshot":{},"applied":{"host":"h","port":1},"ownerPid":1,"createdAt":"x"})",
            false},
        ParseCase{
            "port_out_of_range",
            R"({"version":1,"snapshot":{},"applied":{"host":"h","port":70000,"bypass":[]},"ownerPid":1,"createdAt":"x"})",
            false},
        ParseCase{
            "negative_pid",
            R"({"version":1,"snapshot":{},"applied":{"host":"h","port":1,"bypass":[]},"ownerPid":-1,"createdAt":"x"})",
            false},
        ParseCase{
            "fractional_version",
            R"({"version":1.0,"snapshot":{},"applied":{"host":"h","port":1,"bypass":[]},"ownerPid":1,"createdAt":"x"})",
            false},
        ParseCase{
            "snapshot_value_of_wrong_type",
            R"({"version":1,"snapshot":{"proxyEnable":"1"},"applied":{"host":"h","port":1,"bypass":[]},"ownerPid":1,"createdAt":"x"})",
            false},
        ParseCase{
            "created_at_not_text",
            R"({"version":1,"snapshot":{},"applied":{"host":"h","port":1,"bypass":[]},"ownerPid":1,"createdAt":5})",
            false},
        ParseCase{
            "invalid_utf8",
            "{\"version\":1,\"snapshot\":{\"proxyServer\":\"\xff\"},\"applied\":{\"host\":\"h\","
            "\"port\":1,\"bypass\":[]},\"ownerPid\":1,\"createdAt\":\"x\"}",
            false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadRecoveryFile, TellsMissingFromUnreadable) {
    qm::testing::TempDir dir;
    auto path = dir.path() / "recovery.json";
    // A missing file is a success holding no record.
    auto missing = read_recovery_file(path);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(write_file_atomic(path, "{broken"));
    auto broken = read_recovery_file(path);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, SysProxyError::Kind::Io);
    // Broken content is an Io error whose detail mentions "invalid data", not an empty result.
    EXPECT_NE(broken.error().detail.find("invalid data"), std::string::npos);

    ASSERT_TRUE(write_file_atomic(path, recovery_file_text(sample())));
    auto good = read_recovery_file(path);
    ASSERT_TRUE(good && good->has_value());
    EXPECT_EQ(**good, sample());
}

} // namespace
} // namespace qm::test
