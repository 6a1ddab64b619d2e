/*
 * Tests the settings: its defaults, strict loading, saving and the small helpers built on it.
 * Loading returns the defaults for a missing file. For any malformed file it also returns the
 * defaults, and it keeps the exact bytes next to the file as `settings.json.bad`. Saving writes a
 * fixed layout through a temporary file with owner-only permissions and creates missing folders.
 * The remaining tests cover the per-key port range, lookups keyed by id text, and the parsing of
 * the bypass list.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "forwarder/direct_list.hpp"
#include "peers/temp_dir.hpp"
#include "state/settings.hpp"
#include "util/file.hpp"

namespace qm {
namespace {
namespace fs = std::filesystem;

// Binary mode writes the bytes as given, including NUL bytes and a byte-order mark.
void write_raw(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The defaults with one change applied: the expected value for a case that sets a single field.
Settings with(std::function<void(Settings&)> change) {
    Settings s = Settings::defaults();
    change(s);
    return s;
}

TEST(Settings, Defaults) {
    const Settings s = Settings::defaults();
    EXPECT_EQ(s.theme, "dark");
    EXPECT_EQ(s.port_start, 21001);
    EXPECT_EQ(s.bypass, (std::vector<std::string>{"localhost", "127.0.0.1", "<local>",
                                                  "quillmark.vn", "*.quillmark.vn"}));
    EXPECT_TRUE(s.close_to_tray);
    EXPECT_TRUE(s.notify_expiry);
    EXPECT_TRUE(s.disable_proxy_on_error);
    EXPECT_FALSE(s.autostart || s.start_minimized || s.auto_change_on_dead ||
                 s.system_proxy_on_connect || s.reconnect_on_start || s.local_api_enabled ||
                 s.local_api_allow_purchase);
    EXPECT_EQ(s.local_api_port, 21000);
    EXPECT_FALSE(s.last_key_id || s.system_proxy_key);
    EXPECT_TRUE(s.ports.empty() && s.auto_rotate.empty());
}

// The default API base is a URL on the service's own domain, which the default bypass covers.
TEST(Settings, DefaultApiBaseIsOnTheServiceDomain) {
    std::string_view base = kDefaultApiBase;
    ASSERT_TRUE(base.starts_with("https://"));
    base.remove_prefix(8);
    EXPECT_EQ(base.substr(0, base.find('/')), kServiceDomain);
    EXPECT_EQ(Settings::defaults().api_base, kDefaultApiBase);
}

// A file is taken whole or not at all. Any bad value, repeat, stray byte or wrong number form
// gives plain defaults and a `.bad` copy, even when other members were good.
TEST(Settings, LoadTable) {
    const Settings defaults = Settings::defaults();
    struct Case {
        const char* name;
        std::optional<std::string> file; // none: no file at all
        Settings expected;
        bool kept_as_bad;
    };
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, defaults, false},
        {"only theme", R"({"theme":"light"})", with([](Settings& s) { s.theme = "light"; }), false},
        {"unknown members skipped whatever they hold",
         R"({"future":{"a":[1.5,null],"a":2},"portStart":21050,"other":-3.25})",
         with([](Settings& s) { s.port_start = 21050; }), false},
        {"key ids: null and numbers", R"({"lastKeyId":null,"systemProxyKey":-42})",
         with([](Settings& s) { s.system_proxy_key = -42; }), false},
        {"largest values",
         R"({"autoRotate":{"5":18446744073709551615},"ports":{"5":65535},"lastKeyId":9223372036854775807})",
         with([](Settings& s) {
             s.auto_rotate["5"] = 18446744073709551615ull;
             s.ports["5"] = 65535;
             s.last_key_id = 9223372036854775807ll;
         }),
         false},
        {"white space around the object", " \r\n\t{\"closeToTray\":false}\n ",
         with([](Settings& s) { s.close_to_tray = false; }), false},
        {"empty file", "", defaults, true},
        {"white space only", " \n\t", defaults, true},
        {"a number", "5", defaults, true},
        {"byte-order mark", "\xEF\xBB\xBF{\"theme\":\"light\"}", defaults, true},
        {"port out of range", R"({"theme":"light","portStart":70000})", defaults, true},
        {"ports null", R"({"theme":"light","ports":null})", defaults, true},
        {"bypass as one text", R"({"bypass":"localhost"})", defaults, true},
        {"bypass holding a number", R"({"bypass":["localhost",5]})", defaults, true},
        {"null for a flag", R"({"autostart":null})", defaults, true},
        {"port as a float", R"({"portStart":21001.0})", defaults, true},
        {"port in exponent form", R"({"localApiPort":2e4})", defaults, true},
        {"negative rotation", R"({"autoRotate":{"1":-1}})", defaults, true},
        {"key id beyond 64 bits", R"({"lastKeyId":9223372036854775808})", defaults, true},
        {"key id as a float", R"({"lastKeyId":1.5})", defaults, true},
        {"repeated member", R"({"theme":"light","theme":"dark"})", defaults, true},
        {"repeated port entry", R"({"ports":{"7":21005,"7":21006}})", defaults, true},
        {"invalid UTF-8 in a text", "{\"theme\":\"l\xFFght\"}", defaults, true},
        {"text after the object", R"({"theme":"light"} x)", defaults, true},
        {"two objects", R"({"theme":"light"}{})", defaults, true},
        {"comment", "{/* c */\"theme\":\"light\"}", defaults, true},
        // The parser would take a NUL byte for the end of the text and a save would drop the rest.
        {"a NUL byte after the object", std::string("{\"theme\":\"light\"}\0{\"x\":1}", 25),
         defaults, true},
        {"a NUL byte then a letter", std::string("{}\0x", 4), defaults, true},
        {"a lone NUL byte after the object", std::string("{}\0", 3), defaults, true},
    };
    // Each case runs in a fresh folder, so a `.bad` file from one case cannot satisfy the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        if (c.file) write_raw(dir.path() / "settings.json", *c.file);
        EXPECT_EQ(Settings::load(dir.path()), c.expected);
        // A `.bad` copy must exist exactly for the rejected cases and match the written bytes,
        // NULs included.
        const auto bad = read_file(dir.path() / "settings.json.bad");
        EXPECT_EQ(bad.has_value(), c.kept_as_bad);
        if (bad) {
            EXPECT_EQ(*bad, *c.file);
        }
    }
}

// The saved text has a fixed member order and two-space indent. `ports` is ordered by key text, so
// "12" comes before "7". Non-ASCII text is written as raw UTF-8, and an empty id is written as
// `null`.
TEST(Settings, SaveWritesTheFixedLayout) {
    testing::TempDir dir;
    Settings s = Settings::defaults();
    s.theme = "light";
    s.bypass = {"localhost", "*.vi\xE1\xBB\x87t.vn"};
    s.last_key_id = 12;
    s.ports = {{"7", 21005}, {"12", 21001}};
    s.system_proxy_key = std::nullopt;
    ASSERT_TRUE(s.save(dir.path()));
    const std::string expected = R"({
  "theme": "light",
  "portStart": 21001,
  "bypass": [
    "localhost",
    "*.việt.vn"
  ],
  "autostart": false,
  "startMinimized": false,
  "closeToTray": true,
  "notifyExpiry": true,
  "autoChangeOnDead": false,
  "disableProxyOnError": true,
  "systemProxyOnConnect": false,
  "reconnectOnStart": false,
  "apiBase": "https://quillmark.vn/api",
  "lastKeyId": 12,
  "ports": {
    "12": 21001,
    "7": 21005
  },
  "autoRotate": {},
  "systemProxyKey": null,
  "localApiEnabled": false,
  "localApiPort": 21000,
  "localApiAllowPurchase": false
})";
    EXPECT_EQ(*read_file(dir.path() / "settings.json"), expected);
    // The written file loads back to an equal value, and the temporary file used for saving is
    // gone.
    EXPECT_EQ(Settings::load(dir.path()), s);
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json.tmp"));

    s.bypass.clear();
    ASSERT_TRUE(s.save(dir.path()));
    // An empty list is written as `[]` on the member's own line.
    EXPECT_NE(read_file(dir.path() / "settings.json")->find("\"bypass\": [],"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "settings.json").c_str(), &st), 0);
    // Only the owner may read or write the saved file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Settings, SaveCreatesAMissingFolder) {
    testing::TempDir dir;
    const auto data = dir.path() / "a" / "b";
    const Settings s = with([](Settings& s) { s.auto_rotate["3"] = 65; });
    ASSERT_TRUE(s.save(data));
    EXPECT_EQ(Settings::load(data), s);
}

// A plain file where a folder is needed makes the save fail.
TEST(Settings, FailedSaveReportsAndKeepsTheOldFile) {
    testing::TempDir dir;
    write_raw(dir.path() / "file", "x");
    EXPECT_FALSE(Settings::defaults().save(dir.path() / "file" / "data"));

    // A folder in the file's place makes the rename fail.
    const auto other = dir.path() / "other";
    // A folder named `settings.json` blocks the final rename. The error names the file, and the
    // folder is left in place.
    fs::create_directories(other / "settings.json" / "inside");
    auto saved = Settings::defaults().save(other);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find("settings.json"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(other / "settings.json"));
}

TEST(Settings, KeyPortRange) {
    struct Case {
        std::uint16_t start, first, last;
    };
    // A key range is 1000 ports from the start, cut off at 65535. 64536 ends exactly at 65535, and
    // 65000 is cut to 536 ports.
    for (const auto& c : std::vector<Case>{{21001, 21001, 22000},
                                           {64536, 64536, 65535},
                                           {65000, 65000, 65535},
                                           {65535, 65535, 65535},
                                           {0, 0, 999}}) {
        const auto range = key_port_range(c.start);
        EXPECT_EQ(range.first, c.first);
        EXPECT_EQ(range.last, c.last) << c.start;
    }
}

// Ids are matched by their plain decimal text, negative ones included.
TEST(Settings, Lookups) {
    const Settings s = with([](Settings& s) {
        s.ports = {{"-5", 21003}, {"10", 21004}, {"007", 21009}};
        s.auto_rotate = {{"10", 120}};
    });
    EXPECT_EQ(s.port_for(-5), 21003);
    EXPECT_EQ(s.port_for(10), 21004);
    EXPECT_EQ(s.port_for(7), std::nullopt); // "007" is not how 7 is written
    EXPECT_EQ(s.auto_rotate_for(10), 120u);
    EXPECT_EQ(s.auto_rotate_for(-5), std::nullopt);
    // The smallest 64-bit id prints in full, with no overflow when it is negated.
    EXPECT_EQ(key_id_text(-9223372036854775807ll - 1), "-9223372036854775808");
}

// Entries are split on semicolons, commas, white space and line breaks, and empty pieces are
// dropped. ASCII letters are lower-cased before repeats are removed, so `Example.COM` and
// `example.com` become one entry. No-break and ideographic spaces are trimmed only at the ends of
// a piece.
TEST(ParseBypass, Cases) {
    struct Case {
        const char* name;
        std::vector<std::string> bypass;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"mixed case, separators, repeats",
         {"Example.COM; *.Foo.Example.com,example.com", " \t"},
         {"example.com", "*.foo.example.com"}},
        {"the default list", Settings::defaults().bypass, Settings::defaults().bypass},
        {"no-break and ideographic spaces around pieces",
         {"\xC2\xA0host.vn\xC2\xA0;\xE3\x80\x80"
          "10.0.0.1"},
         {"host.vn", "10.0.0.1"}},
        {"a no-break space inside a piece stays",
         {"a\xC2\xA0"
          "b"},
         {"a\xC2\xA0"
          "b"}},
        {"only non-ASCII letters keep their case",
         {"\xC3\x84"
          "BC.de"},
         {"\xC3\x84"
          "bc.de"}},
        {"line breaks", {"a.vn\r\nb.vn\n\nA.VN"}, {"a.vn", "b.vn"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_bypass(c.bypass), c.expected) << c.name;
}

} // namespace
} // namespace qm
