/*
 * Checks the update decision without any network. It covers which semantic versions count as
 * newer, how a manifest turns into a PendingUpdate for one platform, what notes and date become in
 * the info for the page, and the failure kind and user text for each error. The Manifest fixture
 * signs both platform entries with a signer created at run time, over the text "bytes" and the
 * release version. It reads each manifest as a linux-x86_64 build running 0.2.0, using that
 * signer's public key.
 */
#include <gtest/gtest.h>

#include "test_signer.hpp"
#include "updater/update_info.hpp"
#include "updater/update_manifest.hpp"
#include "updater/update_version.hpp"
#include "util/semver.hpp"

namespace qm::updater {
namespace {

// A release is offered only when it ranks above the running version, comparing numbers and
// pre-release identifiers by semantic-version precedence. A stable build is not offered a
// pre-release. Build metadata counts only at equal precedence: 0.2.0 is offered 0.2.0+build.2, but
// equal metadata, lower metadata or no metadata against a build that has some is not offered.
TEST(UpdateVersion, WhichReleasesAreOffered) {
    struct Case {
        const char *running, *release;
        bool offered;
    };
    const Case cases[] = {
        {"0.2.0", "0.2.1", true},
        {"0.2.0", "0.2.0", false},
        {"0.2.0", "0.1.9", false},
        {"0.2.0", "0.10.0", true},           // numbers, not text
        {"0.2.0", "1.0.0", true},
        {"0.2.0", "0.3.0-beta.1", false},    // a stable build gets no pre-release
        {"0.3.0-beta.1", "0.3.0-beta.2", true},
        {"0.3.0-beta.1", "0.3.0", true},
        {"0.3.0-beta.1", "0.3.0-beta.1", false},
        {"0.3.0-beta.2", "0.3.0-beta.10", true},   // numeric identifiers as numbers
        {"0.3.0-beta.10", "0.3.0-beta.2", false},
        {"0.3.0-alpha", "0.3.0-alpha.1", true},    // a longer list ranks higher
        {"0.3.0-alpha.1", "0.3.0-alpha.beta", true}, // numbers rank below words
        {"0.3.0-rc.1", "0.2.9", false},
        {"0.2.0", "0.2.0+build.2", true},    // build metadata decides only at equal precedence
        {"0.2.0+build.2", "0.2.0+build.2", false},
        {"0.2.0+build.2", "0.2.0+build.1", false},
        {"0.2.0+build.2", "0.2.0", false},
        {"0.2.0+build.9", "0.2.1", true},
    };
    for (const auto& c : cases) {
        auto running = parse_semver(c.running);
        auto release = parse_semver(c.release);
        // Each case must parse on both sides before the comparison means anything.
        ASSERT_TRUE(running && release) << c.running << " " << c.release;
        EXPECT_EQ(compare_update_version(*running, *release), c.offered)
            << c.running << " -> " << c.release;
    }
}

class Manifest : public ::testing::Test {
protected:
    testing::TestSigner signer;
    // Parsed once from the signer's base64 public key and dereferenced directly, so the fixture
    // relies on that key parsing.
    MinisignKey key = *parse_public_key(signer.pubkey_base64());

    // Both platform entries get the same URL and signature. entry_overrides are merged into them,
    // replacing or adding members.
    Json manifest(std::string version, Json entry_overrides = Json::object()) {
        Json entry = {{"url", "https://updates.example/quillmark-" + version},
                      {"signature", signer.sign_release("bytes", version)}};
        entry.update(entry_overrides);
        return {{"version", version},
                {"notes", "Sửa lỗi"},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", {{"linux-x86_64", entry}, {"windows-x86_64", entry}}}};
    }

    Result<std::optional<PendingUpdate>, UpdateFailure> read(const Json& m,
                                                            std::string running = "0.2.0") {
        // read_manifest takes the manifest text and the running version, the platform and the key.
        return read_manifest(m.dump(), {running, "linux-x86_64", key});
    }
};

// The pending update keeps the whole linux-x86_64 entry in raw. update_info exposes the running
// version as currentVersion and pub_date as date.
TEST_F(Manifest, OfferedReleaseBecomesThePendingUpdate) {
    auto m = manifest("0.2.1");
    auto got = read(m);
    ASSERT_TRUE(got) << got.error().detail;
    ASSERT_TRUE(*got);
    const auto& u = **got;
    EXPECT_EQ(u.version, "0.2.1");
    EXPECT_EQ(u.current_version, "0.2.0");
    EXPECT_EQ(u.download_url, "https://updates.example/quillmark-0.2.1");
    EXPECT_EQ(u.raw, m["platforms"]["linux-x86_64"]);
    EXPECT_EQ(dump_json(to_json(update_info(u))),
              R"({"version":"0.2.1","currentVersion":"0.2.0","notes":"Sửa lỗi",)"
              R"("date":"2026-12-01T10:00:00Z"})");
}

// Notes are trimmed of white space, including U+3000 and U+00A0, while inner line breaks stay.
// They become null when nothing is left or when they are not text. A date that is text passes
// through as written, with no parsing or reformatting, and one that is not text becomes null.
TEST_F(Manifest, NotesAndDate) {
    struct Case {
        const char* name;
        Json notes, date; // null: member left out
        const char* info;
    };
    const Case cases[] = {
        {"absent", nullptr, nullptr, R"("notes":null,"date":null)"},
        {"white space only", " \n\t\u3000 ", nullptr, R"("notes":null,"date":null)"},
        {"trimmed", "\n  Sửa lỗi\n\n- một\u00a0", nullptr,
         R"("notes":"Sửa lỗi\n\n- một","date":null)"},
        {"not text", 5, 20261201, R"("notes":null,"date":null)"},
        {"date with offset", nullptr, "2026-12-01T17:00:00.123+07:00",
         R"("notes":null,"date":"2026-12-01T17:00:00.123+07:00")"},
        {"date not reformatted", nullptr, "2026-12-01 17:00:00Z",
         R"("notes":null,"date":"2026-12-01 17:00:00Z")"},
    };
    for (const auto& c : cases) {
        auto m = manifest("0.2.1");
        m.erase("notes");
        m.erase("pub_date");
        // A null case value leaves the member out of the manifest.
        if (!c.notes.is_null()) m["notes"] = c.notes;
        if (!c.date.is_null()) m["pub_date"] = c.date;
        auto got = read(m);
        ASSERT_TRUE(got && *got) << c.name;
        EXPECT_EQ(dump_json(to_json(update_info(**got))),
                  std::string(R"({"version":"0.2.1","currentVersion":"0.2.0",)") + c.info + "}")
            << c.name;
    }
}

// A valid manifest with nothing newer for this build, or with no entry for linux-x86_64, is a
// success holding no update, not an error.
TEST_F(Manifest, NothingToOffer) {
    auto no_entry = manifest("0.2.1");
    no_entry["platforms"].erase("linux-x86_64");
    const struct {
        const char* name;
        Json manifest;
    } cases[] = {
        {"same version", manifest("0.2.0")},
        {"older version", manifest("0.1.0")},
        {"pre-release to a stable build", manifest("0.3.0-beta.1")},
        {"no entry for our platform", no_entry},
    };
    for (const auto& c : cases) {
        auto got = read(c.manifest);
        ASSERT_TRUE(got) << c.name << ": " << got.error().detail;
        EXPECT_FALSE(*got) << c.name;
    }
}

// Problems with the manifest's shape, its version or its URL scheme are Other. A signature that is
// not base64, comes from another key, was made for another version, or was made over a comment
// with no version is Signature.
TEST_F(Manifest, Failures) {
    using Kind = UpdateFailure::Kind;
    testing::TestSigner other;
    auto m = [&](auto edit) {
        auto j = manifest("0.2.1");
        edit(j);
        return j.dump();
    };
    const struct {
        const char* name;
        std::string text;
        Kind kind;
    } cases[] = {
        {"not JSON", "<html>", Kind::Other},
        {"not an object", "[1]", Kind::Other},
        {"no version", m([](Json& j) { j.erase("version"); }), Kind::Other},
        {"version not text", m([](Json& j) { j["version"] = 2; }), Kind::Other},
        {"invalid version", m([](Json& j) { j["version"] = "v0.2.1"; }), Kind::Other},
        {"no platforms", m([](Json& j) { j.erase("platforms"); }), Kind::Other},
        {"entry not an object", m([](Json& j) { j["platforms"]["linux-x86_64"] = "x"; }),
         Kind::Other},
        {"no url", m([](Json& j) { j["platforms"]["linux-x86_64"].erase("url"); }), Kind::Other},
        {"no signature", m([](Json& j) { j["platforms"]["linux-x86_64"].erase("signature"); }),
         Kind::Other},
        {"artifact over plain HTTP",
         m([](Json& j) { j["platforms"]["linux-x86_64"]["url"] = "http://updates.example/q"; }),
         Kind::Other},
        {"signature not base64",
         m([](Json& j) { j["platforms"]["linux-x86_64"]["signature"] = "???"; }), Kind::Signature},
        {"signed by another key",
         m([&](Json& j) {
             j["platforms"]["linux-x86_64"]["signature"] = other.sign_release("bytes", "0.2.1");
         }),
         Kind::Signature},
        {"signed for another version",
         m([&](Json& j) {
             j["platforms"]["linux-x86_64"]["signature"] = signer.sign_release("bytes", "0.2.2");
         }),
         Kind::Signature},
        {"signature without a version",
         m([&](Json& j) {
             // Signed over a comment holding only a timestamp and a file name, so no version is
             // there to match 0.2.1.
             j["platforms"]["linux-x86_64"]["signature"] =
                 signer.sign("bytes", "timestamp:1\tfile:q").base64();
         }),
         Kind::Signature},
    };
    for (const auto& c : cases) {
        auto got = read_manifest(c.text, {"0.2.0", "linux-x86_64", key});
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().detail;
    }
}

// Each kind maps to a kind string for the page and a message, separately for checks and for
// downloads. The two tables differ only for InvalidEndpoint and Network. The detail "x" does not
// appear in either text.
TEST(UpdateErrors, CheckAndDownloadTables) {
    using Kind = UpdateFailure::Kind;
    const struct {
        Kind kind;
        const char *check_kind, *check_message, *download_kind, *download_message;
    } cases[] = {
        {Kind::InvalidEndpoint, "update", "Chưa cấu hình máy chủ cập nhật.", "update",
         "Cập nhật chưa thành công. Vui lòng thử lại sau."},
        {Kind::Signature, "signature", "Bản cập nhật không có chữ ký hợp lệ nên đã bị bỏ qua.",
         "signature", "Bản cập nhật không có chữ ký hợp lệ nên đã bị bỏ qua."},
        {Kind::Network, "network", "Không kiểm tra được cập nhật. Kiểm tra mạng rồi thử lại.",
         "network", "Tải bản cập nhật bị gián đoạn. Kiểm tra mạng rồi thử lại."},
        {Kind::Other, "update", "Cập nhật chưa thành công. Vui lòng thử lại sau.", "update",
         "Cập nhật chưa thành công. Vui lòng thử lại sau."},
    };
    for (const auto& c : cases) {
        const UpdateFailure f{c.kind, "x"};
        EXPECT_EQ(check_error_text(f).kind, c.check_kind);
        EXPECT_EQ(check_error_text(f).message, c.check_message);
        EXPECT_EQ(download_error_text(f).kind, c.download_kind);
        EXPECT_EQ(download_error_text(f).message, c.download_message);
    }
}

} // namespace
} // namespace qm::updater
