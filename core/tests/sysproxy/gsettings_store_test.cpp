// GNOME's proxy settings for real: GLib's keyfile back end under a private XDG_CONFIG_HOME (set
// up by main), the installed schema, and the `gsettings` tool reading from a second process.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "peers/child_process.hpp"
#include "peers/temp_dir.hpp"
#include "sysproxy/gsettings_store.hpp"
#include "sysproxy/windows_system_proxy.hpp"
#include "sysproxy/wininet.hpp"
#include "test_env.hpp"
#include "util/file.hpp"

namespace qm::test {
namespace {

// Exercises GSettingsStore and WindowsSystemProxy against GNOME's real proxy keys. seed writes
// keys in this process on the settings thread, the store reads or applies them, and gsettings_get
// checks the result from a separate `gsettings` process, so only what actually reached the keyfile
// counts. The fixture opens the default store and resets every key of the root, http, https, socks
// and ftp schemas before and after each test, so seeded values never carry over. Parameterised
// suites cover how keys map onto the four values, how a restore treats the user's later edits, and
// how it treats native snapshots that no longer fit. BackendChoice, GSettingsUnwritable and
// GSettingsCrash run the sysproxy tool as a child with its own environment.
constexpr const char* kRoot = "org.gnome.system.proxy";

std::string schema_id(const std::string& child) {
    // An empty child names the root schema; "http" gives "org.gnome.system.proxy.http".
    return child.empty() ? kRoot : std::string(kRoot) + "." + child;
}

// Seeds one key in this process, as the user's desktop would have it. On the settings thread,
// where the store keeps the back end: GLib's keyfile back end is not thread-safe.
void seed(const std::string& child, const char* key, const char* gvariant_text) {
    run_on_settings_thread([&] {
        GSettings* s = g_settings_new(schema_id(child).c_str());
        GSettingsSchema* schema = nullptr;
        // The schema comes from the settings object itself, so the key's type is the installed
        // one; g_object_get hands back an owned reference, released further down.
        g_object_get(s, "settings-schema", &schema, nullptr);
        GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key);
        // Parsing with the key's own type lets "3128" become the port's integer and "@as []" an
        // empty string array; on a parse failure v is null, the expectation reports the key and
        // text, and nothing is written.
        GVariant* v = g_variant_parse(g_settings_schema_key_get_value_type(k), gvariant_text,
                                      nullptr, nullptr, nullptr);
        EXPECT_NE(v, nullptr) << key << " " << gvariant_text;
        if (v) {
            EXPECT_TRUE(g_settings_set_value(s, key, v));
            g_variant_unref(v);
        }
        g_settings_schema_key_unref(k);
        g_settings_schema_unref(schema);
        g_object_unref(s);
        // Flushes the pending write to the keyfile so a `gsettings` child run right afterwards
        // sees it.
        g_settings_sync();
    });
}

void reset_all_proxy_keys() {
    run_on_settings_thread([] {
        // ftp is reset along with the rest, so no test inherits a value left over from an earlier
        // one.
        for (const char* child : {"", "http", "https", "socks", "ftp"}) {
            GSettings* s = g_settings_new(schema_id(child).c_str());
            GSettingsSchema* schema = nullptr;
            g_object_get(s, "settings-schema", &schema, nullptr);
            gchar** keys = g_settings_schema_list_keys(schema);
            // g_settings_reset returns the key to its schema default, which drops it from the
            // keyfile instead of writing the default there.
            for (gchar** k = keys; *k; ++k)
                g_settings_reset(s, *k);
            g_strfreev(keys);
            g_settings_schema_unref(schema);
            g_object_unref(s);
        }
        g_settings_sync();
    });
}

// What `gsettings get` prints, from a separate process.
std::string gsettings_get(const std::string& child, const char* key,
                          const std::map<std::string, std::string>& env = {}) {
    // The env lets the crash test point the tool at that test's own config folder.
    auto r = qm::testing::run_command({"gsettings", "get", schema_id(child), key}, env);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // `gsettings get` ends its output with a newline; stripping it leaves bare GVariant text such
    // as "'manual'".
    while (!r.output.empty() && r.output.back() == '\n')
        r.output.pop_back();
    return r.output;
}

void gsettings_set(const std::string& child, const char* key, const char* value,
                   const std::map<std::string, std::string>& env) {
    auto r = qm::testing::run_command({"gsettings", "set", schema_id(child), key, value}, env);
    // A fatal assertion here returns only from this helper, and the calling test carries on.
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

std::filesystem::path keyfile_path() {
    // The keyfile back end keeps every setting in this one file under glib-2.0/settings in the
    // config home.
    return isolated_root() / "config" / "glib-2.0" / "settings" / "keyfile";
}

// The non-blank lines of one group of the keyfile.
std::string keyfile_group(const std::string& keyfile, const std::string& group) {
    std::istringstream in(keyfile);
    std::string line, body;
    bool inside = false;
    while (std::getline(in, line)) {
        // Each "[...]" header switches collection on or off, and only an exact match turns it on:
        // "[system/proxy/http]" does not count for group "system/proxy/https". Blank lines are
        // dropped, so an absent or empty group gives "".
        if (line.starts_with("["))
            inside = line == "[" + group + "]";
        else if (inside && !line.empty())
            body += line + "\n";
    }
    return body;
}

class GSettingsStoreTest : public ::testing::Test {
protected:
    // The store is opened before the reset so that both use the same settings thread.
    void SetUp() override {
        auto opened = GSettingsStore::open_default();
        ASSERT_TRUE(opened) << opened.error();
        store = *opened;
        reset_all_proxy_keys();
    }
    void TearDown() override { reset_all_proxy_keys(); }

    // Shared with WindowsSystemProxy and, in the concurrency test, with the worker threads.
    std::shared_ptr<GSettingsStore> store;
    // A fresh folder per test, used for the proxy's data directory and its recovery.json.
    qm::testing::TempDir dir;
};

struct ReadCase {
    const char* name;
    // Each tuple is (child schema, key, GVariant text), seeded in order.
    std::vector<std::tuple<std::string, const char*, const char*>> seeded;
    // In the same order as the recovery file's snapshot: proxyEnable, proxyServer, proxyOverride,
    // autoConfigUrl.
    WinInetValues expected;
};

class GnomeKeysAsValues : public GSettingsStoreTest,
                          public ::testing::WithParamInterface<ReadCase> {};

TEST_P(GnomeKeysAsValues, MapOntoTheFourValues) {
    for (const auto& [child, key, value] : GetParam().seeded)
        seed(child, key, value);
    auto values = read_wininet_values(*store);
    ASSERT_TRUE(values) << values.error().detail;
    EXPECT_EQ(*values, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GnomeKeysAsValues,
    ::testing::Values(
        ReadCase{"defaults", {}, {0u, std::nullopt, "localhost;127.0.0.0/8;::1", std::nullopt}},
        ReadCase{"manual_one_proxy",
                 {{"", "mode", "'manual'"},
                  {"http", "host", "'proxy.example'"},
                  {"http", "port", "3128"},
                  {"https", "host", "'proxy.example'"},
                  {"https", "port", "3128"},
                  {"", "ignore-hosts", "@as []"}},
                 {1u, "proxy.example:3128", "", std::nullopt}},
        ReadCase{"per_protocol",
                 {{"", "mode", "'manual'"},
                  {"http", "host", "'::1'"},
                  {"http", "port", "8080"},
                  {"socks", "host", "'s.example'"},
                  {"socks", "port", "1080"}},
                 {1u, "http=[::1]:8080;socks=s.example:1080", "localhost;127.0.0.0/8;::1",
                  std::nullopt}},
        ReadCase{"auto_with_script",
                 {{"", "mode", "'auto'"}, {"", "autoconfig-url", "'http://wpad/p.pac'"}},
                 {0u, std::nullopt, "localhost;127.0.0.0/8;::1", "http://wpad/p.pac"}},
        ReadCase{"script_kept_but_unused",
                 {{"", "mode", "'none'"}, {"", "autoconfig-url", "'http://wpad/p.pac'"}},
                 {0u, std::nullopt, "localhost;127.0.0.0/8;::1", std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GSettingsStoreTest, ApplyAndRestoreAsSeenByAnotherProcess) {
    seed("", "mode", "'auto'");
    seed("", "autoconfig-url", "'http://wpad.corp/p.pac'");
    seed("", "ignore-hosts", "['corp.example', '10.0.0.0/8']");
    seed("http", "host", "'proxy.corp'");
    seed("http", "port", "3128");
    seed("socks", "host", "'socks.corp'");
    seed("socks", "port", "1080");
    // The authentication keys are seeded so the test can check they stay out of the recovery
    // record yet survive the restore.
    seed("http", "use-authentication", "true");
    seed("http", "authentication-user", "'alice'");
    seed("http", "authentication-password", "'s3cret-pw'");

    WindowsSystemProxy proxy(dir.path() / "data", store);
    // The bypass entry " localhost" carries a leading space that the written ignore-hosts no
    // longer has.
    ASSERT_TRUE(proxy.apply({"127.0.0.1", 21001, {" localhost", "*.lan"}}));

    EXPECT_EQ(gsettings_get("", "mode"), "'manual'");
    EXPECT_EQ(gsettings_get("http", "host"), "'127.0.0.1'");
    EXPECT_EQ(gsettings_get("http", "port"), "21001");
    EXPECT_EQ(gsettings_get("https", "host"), "'127.0.0.1'");
    EXPECT_EQ(gsettings_get("https", "port"), "21001");
    // socks is cleared, so only http and https lead to the local proxy.
    EXPECT_EQ(gsettings_get("socks", "host"), "''");
    EXPECT_EQ(gsettings_get("", "ignore-hosts"), "['localhost', '*.lan']");
    EXPECT_EQ(gsettings_get("", "autoconfig-url"), "''");

    // The record keeps the native snapshot, including the script URL, but none of the
    // authentication keys.
    auto text = read_file(proxy.recovery_path());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"nativeSnapshot\""), std::string::npos);
    EXPECT_NE(text->find("\"autoConfigUrl\": \"http://wpad.corp/p.pac\""), std::string::npos);
    EXPECT_EQ(text->find("alice"), std::string::npos);
    EXPECT_EQ(text->find("s3cret"), std::string::npos);
    EXPECT_EQ(text->find("authentication"), std::string::npos);

    // Nothing changed after the apply, so the saved keys go back; the password is still there
    // because it was never written.
    auto restored = proxy.restore();
    ASSERT_TRUE(restored) << restored.error().detail;
    EXPECT_EQ(*restored, RestoreOutcome::PutBack);
    EXPECT_EQ(gsettings_get("", "mode"), "'auto'");
    EXPECT_EQ(gsettings_get("", "autoconfig-url"), "'http://wpad.corp/p.pac'");
    EXPECT_EQ(gsettings_get("", "ignore-hosts"), "['corp.example', '10.0.0.0/8']");
    EXPECT_EQ(gsettings_get("http", "host"), "'proxy.corp'");
    EXPECT_EQ(gsettings_get("http", "port"), "3128");
    EXPECT_EQ(gsettings_get("socks", "host"), "'socks.corp'");
    EXPECT_EQ(gsettings_get("socks", "port"), "1080");
    EXPECT_EQ(gsettings_get("http", "authentication-password"), "'s3cret-pw'");
    // Keys that were at their defaults are reset, not pinned to today's default.
    auto keyfile = read_file(keyfile_path());
    ASSERT_TRUE(keyfile);
    // The https keys sat at their defaults before the apply; restoring resets them, so the keyfile
    // ends with no https group at all.
    EXPECT_EQ(keyfile_group(*keyfile, "system/proxy/https"), "") << *keyfile;
    EXPECT_FALSE(proxy.has_recovery());
}

// Four threads each apply ten times, to ports 21001 to 21004; every read in between must still
// point at a local proxy, and the restore must bring back the user's settings from before the
// first apply, not a port from a later one.
TEST_F(GSettingsStoreTest, ConcurrentAppliesFromWorkerThreadsKeepTheFirstSnapshot) {
    seed("", "mode", "'manual'");
    seed("http", "host", "'proxy.corp'");
    seed("http", "port", "3128");
    auto proxy = std::make_shared<WindowsSystemProxy>(dir.path() / "data", store);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([proxy, store = store, t] {
            for (int i = 0; i < 10; ++i) {
                EXPECT_TRUE(proxy->apply({"127.0.0.1", static_cast<std::uint16_t>(21001 + t), {}}));
                auto values = read_wininet_values(*store);
                ASSERT_TRUE(values);
                EXPECT_TRUE(points_to_local_proxy(*values));
            }
        });
    for (auto& w : workers)
        w.join();
    ASSERT_TRUE(proxy->restore());
    EXPECT_EQ(gsettings_get("", "mode"), "'manual'");
    EXPECT_EQ(gsettings_get("http", "host"), "'proxy.corp'");
    EXPECT_EQ(gsettings_get("http", "port"), "3128");
}

// Counts the entries in /proc/self/fd. The iterator's own descriptor is counted every time, so
// counts taken this way compare evenly.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator()));
}

// A change made on another thread while the store is open queues a notice that holds the
// store's settings objects; left undelivered, it keeps them and their main context (with its
// wake-up descriptor) alive for good.
TEST_F(GSettingsStoreTest, ChangesFromAnotherThreadLeaveNothingBehind) {
    // Seeded first, so the baseline count below is taken after the back end already holds the
    // file.
    seed("", "autoconfig-url", "'http://0/p.pac'");
    const std::size_t before = open_descriptors();
    for (int i = 1; i <= 5; ++i) {
        // The opened key stays alive while another thread changes a key, then goes at the end of
        // each round.
        auto key = store->open();
        ASSERT_TRUE(key);
        std::string url = "'http://" + std::to_string(i) + "/p.pac'";
        // Capturing by reference holds because the thread is joined at once.
        std::thread([&] { seed("", "autoconfig-url", url.c_str()); }).join();
    }
    // The back end rereads its file when the monitor reports the write, on its own thread and a
    // moment later; a descriptor it holds for that is not a leak, one that stays is. (Such a
    // reread may also be under way when `before` is counted, so fewer is fine.)
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A reread can also open a descriptor just after a count that was low enough: judge that count.
    auto after = open_descriptors();
    // Polls every 10 ms for up to 10 s and stops as soon as the count is back at or below the
    // baseline.
    while (after > before && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = open_descriptors();
    }
    EXPECT_LE(after, before);
}

// What the user set in GNOME's settings after our switch, and what a restore then does: it decides
// on GNOME's own keys, so any key at a value neither saved nor ours is the user's choice.
struct LaterChoiceCase {
    const char* name;
    // Keys seeded after the apply, in the role of the user's edits in GNOME's settings.
    std::vector<std::tuple<std::string, const char*, const char*>> set_after;
    RestoreOutcome expected;
};

// Lets gtest print the case name instead of the struct's raw bytes.
void PrintTo(const LaterChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class UsersLaterChoice : public GSettingsStoreTest,
                         public ::testing::WithParamInterface<LaterChoiceCase> {};

TEST_P(UsersLaterChoice, StandsWhereAnyKeyIsNeitherSavedNorOurs) {
    // The user's own setting: no proxy, with a proxy's address filled in all the same.
    seed("", "mode", "'none'");
    seed("", "ignore-hosts", "['corp.example']");
    seed("http", "host", "'proxy.corp'");
    seed("http", "port", "3128");
    // The user's keys as the store sees them before the apply; a PutBack must end exactly here.
    const auto users = store->read_native();
    ASSERT_TRUE(users && *users);
    WindowsSystemProxy proxy(dir.path() / "data", store);
    ASSERT_TRUE(proxy.apply({"127.0.0.1", 21001, {"localhost"}}));
    for (const auto& [child, key, value] : GetParam().set_after)
        seed(child, key, value);
    // The keys after the user's later edits; a UserChanged outcome must leave exactly these.
    const auto chosen = store->read_native();
    ASSERT_TRUE(chosen && *chosen);

    auto restored = proxy.restore();
    ASSERT_TRUE(restored) << restored.error().detail;
    EXPECT_EQ(*restored, GetParam().expected);
    const auto after = store->read_native();
    ASSERT_TRUE(after && *after);
    // Compares whole native snapshots, so a key the restore wrote that it should not have also
    // fails here.
    EXPECT_EQ(**after, GetParam().expected == RestoreOutcome::PutBack ? **users : **chosen);
    EXPECT_FALSE(proxy.has_recovery());
}

// still_ours and no_proxy_as_saved change nothing, or set only a value that was saved, so the keys
// go back. Switching to auto, naming another host, or setting other exceptions while the mode is
// 'none' is the user's choice and stands. other_exceptions_while_at_us only edits exceptions while
// the host still points at our port, so the keys still go back.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsersLaterChoice,
    ::testing::Values(
        LaterChoiceCase{"still_ours", {}, RestoreOutcome::PutBack},
        LaterChoiceCase{"automatic_without_address", {{"", "mode", "'auto'"}},
                        RestoreOutcome::UserChanged},
        LaterChoiceCase{"automatic_with_address",
                        {{"", "mode", "'auto'"}, {"", "autoconfig-url", "'http://wpad/p.pac'"}},
                        RestoreOutcome::UserChanged},
        // Only keys the user left alone besides the saved mode: nothing of theirs is lost.
        LaterChoiceCase{"no_proxy_as_saved", {{"", "mode", "'none'"}}, RestoreOutcome::PutBack},
        LaterChoiceCase{"another_proxy",
                        {{"http", "host", "'home.proxy'"}, {"https", "host", "'home.proxy'"}},
                        RestoreOutcome::UserChanged},
        LaterChoiceCase{"no_proxy_with_other_exceptions",
                        {{"", "mode", "'none'"}, {"", "ignore-hosts", "['home.example']"}},
                        RestoreOutcome::UserChanged},
        // Still pointing at our port, which closes with us: that part is never the user's.
        LaterChoiceCase{"other_exceptions_while_at_us",
                        {{"", "ignore-hosts", "['home.example']"}},
                        RestoreOutcome::PutBack}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GSettingsStoreTest, RestoresFromTheFourValuesWithoutANativeSnapshot) {
    seed("", "mode", "'manual'");
    seed("http", "host", "'127.0.0.1'");
    seed("http", "port", "21001");
    // A recovery record with no native snapshot, so the restore has only the four values to work
    // from.
    RecoveryFile file;
    // Enable 0 becomes mode 'none'. The server list is split per protocol, with brackets stripped
    // from "[::1]"; https is absent from the list and so is left blank. The override list is split
    // on ';' with spaces trimmed.
    file.snapshot = {0u, "http=a.example:81;socks=[::1]:1080", "x.example; y.example",
                     std::nullopt};
    // Matches the seeded keys, so the current setting counts as ours.
    file.applied = {"127.0.0.1", 21001, {}};
    std::filesystem::create_directories(dir.path() / "data");
    // Written at the data folder's recovery.json, where the WindowsSystemProxy below reads it.
    ASSERT_TRUE(write_file_atomic(dir.path() / "data" / "recovery.json", recovery_file_text(file)));

    WindowsSystemProxy proxy(dir.path() / "data", store);
    auto restored = proxy.restore();
    ASSERT_TRUE(restored) << restored.error().detail;
    EXPECT_EQ(gsettings_get("", "mode"), "'none'");
    EXPECT_EQ(gsettings_get("http", "host"), "'a.example'");
    EXPECT_EQ(gsettings_get("http", "port"), "81");
    EXPECT_EQ(gsettings_get("https", "host"), "''");
    EXPECT_EQ(gsettings_get("socks", "host"), "'::1'");
    EXPECT_EQ(gsettings_get("socks", "port"), "1080");
    EXPECT_EQ(gsettings_get("", "ignore-hosts"), "['x.example', 'y.example']");
}

TEST_F(GSettingsStoreTest, FixInternetSwitchesOffALoopbackProxyLeftWithoutRecord) {
    seed("", "mode", "'manual'");
    seed("http", "host", "'127.0.0.1'");
    seed("http", "port", "21001");
    WindowsSystemProxy proxy(dir.path() / "data", store);
    // With no record, a manual proxy on the loopback is still switched off: the mode becomes
    // 'none' and the host is left as it was.
    auto result = proxy.restore_and_clear();
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(*result, RestoreOutcome::NoFile);
    EXPECT_EQ(gsettings_get("", "mode"), "'none'");
    EXPECT_EQ(gsettings_get("http", "host"), "'127.0.0.1'");
}

TEST_F(GSettingsStoreTest, ADamagedNativeSnapshotChangesNothing) {
    seed("", "mode", "'manual'");
    auto saved = store->read_native();
    ASSERT_TRUE(saved && *saved);
    NativeSnapshot damaged = **saved;
    // The first entry is the mode, as the 'none' check further down confirms.
    damaged.keys[0].second = "'none'";
    for (auto& [name, text] : damaged.keys)
        if (name == "http.port") text = "'not a number'";
    // The bad port fails the whole write, so the mode change in the same snapshot does not land
    // either.
    ASSERT_FALSE(store->write_native(damaged));
    EXPECT_EQ(gsettings_get("", "mode"), "'manual'");
    // Keys outside the managed set are never written, whatever the file says.
    NativeSnapshot extra = **saved;
    extra.keys[0].second = "'none'";
    // A key outside the managed set is skipped and the write still succeeds, so the password keeps
    // its default ''.
    extra.keys.emplace_back("http.authentication-password", "'x'");
    ASSERT_TRUE(store->write_native(extra));
    EXPECT_EQ(gsettings_get("http", "authentication-password"), "''");
    EXPECT_EQ(gsettings_get("", "mode"), "'none'");
}

// A native snapshot that no longer fits (edited, or saved under another version of the schema)
// must not block the restore for good: the four values still say what to put back.
struct UnfitCase {
    const char* name;
    // Each entry pairs a key name with its GVariant text, or with nullopt for a key at its
    // default.
    std::vector<std::pair<std::string, std::optional<std::string>>> native_keys;
};

void PrintTo(const UnfitCase& c, std::ostream* os) {
    *os << c.name;
}

class UnfitNativeSnapshot : public GSettingsStoreTest,
                            public ::testing::WithParamInterface<UnfitCase> {};

TEST_P(UnfitNativeSnapshot, RestoresFromTheFourValues) {
    seed("", "mode", "'manual'");
    seed("http", "host", "'127.0.0.1'");
    seed("http", "port", "21001");
    RecoveryFile file;
    file.snapshot = {0u, "proxy.corp:3128", "corp.example", std::nullopt};
    file.applied = {"127.0.0.1", 21001, {}};
    // Tagged with the store's own kind, so the restore tries this snapshot before falling back.
    file.native = NativeSnapshot{GSettingsStore::kNativeKind, GetParam().native_keys};
    std::filesystem::create_directories(dir.path() / "data");
    ASSERT_TRUE(write_file_atomic(dir.path() / "data" / "recovery.json", recovery_file_text(file)));

    WindowsSystemProxy proxy(dir.path() / "data", store);
    auto restored = proxy.restore();
    ASSERT_TRUE(restored) << restored.error().detail;
    // Falls back to the four values: enable 0 gives mode 'none', "proxy.corp:3128" gives the http
    // host and port, and "corp.example" gives the ignore list.
    EXPECT_EQ(*restored, RestoreOutcome::PutBack);
    EXPECT_EQ(gsettings_get("", "mode"), "'none'");
    EXPECT_EQ(gsettings_get("http", "host"), "'proxy.corp'");
    EXPECT_EQ(gsettings_get("http", "port"), "3128");
    EXPECT_EQ(gsettings_get("", "ignore-hosts"), "['corp.example']");
    EXPECT_FALSE(proxy.has_recovery());
}

// value_out_of_range gives mode a value that is not among its choices; key_missing leaves out mode
// and every other root key.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnfitNativeSnapshot,
    ::testing::Values(UnfitCase{"value_out_of_range",
                                {{"mode", "'direct'"},
                                 {"ignore-hosts", std::nullopt},
                                 {"autoconfig-url", std::nullopt},
                                 {"http.host", "'proxy.corp'"},
                                 {"http.port", "3128"},
                                 {"https.host", std::nullopt},
                                 {"https.port", std::nullopt},
                                 {"socks.host", std::nullopt},
                                 {"socks.port", std::nullopt}}},
                      // Without "mode" the restore would leave the machine in manual mode.
                      UnfitCase{"key_missing",
                                {{"http.host", "'proxy.corp'"}, {"http.port", "3128"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A stand-in for GNOME's proxy schemas, to see how odd installations are met.
std::string proxy_schemas(bool root_declares_children, bool https_has_path, const char* port_type) {
    // root_declares_children adds <child> entries to the root schema; https_has_path=false leaves
    // the https schema without a path; port_type "i" gives an integer port defaulting to 0, any
    // other type a string defaulting to ''.
    std::string xml = "<schemalist><schema id='org.gnome.system.proxy' path='/system/proxy/'>";
    if (root_declares_children)
        for (const char* p : {"http", "https", "socks"})
            xml +=
                std::string("<child name='") + p + "' schema='org.gnome.system.proxy." + p + "'/>";
    xml += "<key name='mode' type='s'><default>'none'</default></key>"
           "<key name='autoconfig-url' type='s'><default>''</default></key>"
           "<key name='ignore-hosts' type='as'><default>[]</default></key></schema>";
    for (const char* p : {"http", "https", "socks"}) {
        bool path = std::string(p) != "https" || https_has_path;
        xml += std::string("<schema id='org.gnome.system.proxy.") + p + "'" +
               (path ? std::string(" path='/system/proxy/") + p + "/'" : "") +
               "><key name='host' type='s'><default>''</default></key><key name='port' type='" +
               port_type + "'><default>" + (std::string(port_type) == "i" ? "0" : "''") +
               "</default></key></schema>";
    }
    return xml + "</schemalist>";
}

// The back-end choice happens once per process, so each case runs in a child.
struct BackendCase {
    const char* name;
    // Overrides applied last; the value "@empty" is replaced by the path of an empty folder.
    std::map<std::string, std::string> env;
    // What the tool's `supported` output must start with.
    const char* expected_prefix;
    // The case is skipped when dconf's GSettings module is absent.
    bool needs_dconf = false;
    std::string schema_xml = {}; // compiled and used in place of the installed schemas
};

void PrintTo(const BackendCase& c, std::ostream* os) {
    *os << c.name;
}

class BackendChoice : public ::testing::TestWithParam<BackendCase> {};

TEST_P(BackendChoice, IsSupportedOnlyWhereWritesAreKept) {
    if (GetParam().needs_dconf &&
        !std::filesystem::exists(QM_GIO_MODULE_DIR "/libdconfsettings.so"))
        GTEST_SKIP() << "dconf's GSettings module is not installed";
    qm::testing::TempDir dir;
    auto env = separate_settings_env(dir.path());
    std::filesystem::create_directories(dir.path() / "empty");
    // A non-empty schema_xml is compiled into its own folder. XDG_DATA_DIRS then points at an
    // empty folder, so the installed schemas are not found, and only the compiled ones are.
    if (!GetParam().schema_xml.empty()) {
        auto schemas = dir.path() / "schemas";
        std::filesystem::create_directories(schemas);
        ASSERT_TRUE(write_file_atomic(schemas / "proxy.gschema.xml", GetParam().schema_xml));
        auto compiled = qm::testing::run_command({"glib-compile-schemas", schemas.string()});
        ASSERT_EQ(compiled.exit_code, 0) << compiled.output;
        env["XDG_DATA_DIRS"] = (dir.path() / "empty").string();
        env["GSETTINGS_SCHEMA_DIR"] = schemas.string();
    }
    for (auto [name, value] : GetParam().env) {
        if (value == "@empty") value = (dir.path() / "empty").string();
        env[name] = value;
    }
    auto r = qm::testing::run_command({QM_SYSPROXY_TOOL, "supported"}, env);
    EXPECT_EQ(r.exit_code, 0);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(r.output.rfind(GetParam().expected_prefix, 0), 0u) << r.output;

    // A supported machine takes the change; an unsupported one answers it with the clear error
    // and writes nothing. Neither may end the process.
    auto data = dir.path() / "data";
    auto applied =
        qm::testing::run_command({QM_SYSPROXY_TOOL, "apply", data.string(), "21001"}, env);
    // The apply always runs, so the tool's answer on an unsupported machine is checked as well.
    if (std::string(GetParam().expected_prefix) == "supported") {
        EXPECT_EQ(applied.exit_code, 0) << applied.output;
        EXPECT_TRUE(std::filesystem::exists(data / "recovery.json"));
    } else {
        EXPECT_EQ(applied.exit_code, 1);
        EXPECT_NE(applied.output.find("hệ điều hành này chưa hỗ trợ đặt proxy hệ thống"),
                  std::string::npos)
            << applied.output;
        EXPECT_FALSE(std::filesystem::exists(data / "recovery.json"));
    }
}

// The keyfile back end is supported. The memory back end keeps nothing across processes and is
// refused, as are a missing schema and dconf without a session bus. A schema without a path, or a
// port of type 's', is refused and the message names that schema.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackendChoice,
    ::testing::Values(
        BackendCase{"keyfile", {}, "supported"},
        BackendCase{"memory", {{"GSETTINGS_BACKEND", "memory"}}, "unsupported"},
        BackendCase{"schema_missing",
                    {{"XDG_DATA_DIRS", "@empty"}, {"GSETTINGS_SCHEMA_DIR", "@empty"}},
                    "unsupported: GSettings schema org.gnome.system.proxy is not installed"},
        BackendCase{"dconf_without_session_bus",
                    {{"GSETTINGS_BACKEND", "dconf"}, {"DBUS_SESSION_BUS_ADDRESS", ""}},
                    "unsupported: dconf",
                    true},
        // Each schema is opened by its own id, so the parent's child list does not matter.
        BackendCase{
            "children_not_declared", {}, "supported", false, proxy_schemas(false, true, "i")},
        BackendCase{"child_without_path",
                    {},
                    "unsupported: GSettings schema org.gnome.system.proxy.https",
                    false,
                    proxy_schemas(true, false, "i")},
        BackendCase{"port_of_another_type",
                    {},
                    "unsupported: GSettings schema org.gnome.system.proxy.http",
                    false,
                    proxy_schemas(true, true, "s")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GSettingsUnwritable, ApplyFailsAndLeavesNoRecordOfAnUntouchedSetting) {
    qm::testing::TempDir dir;
    auto env = separate_settings_env(dir.path());
    // The keyfile back end cannot create its folder under a regular file.
    std::ofstream(dir.path() / "file") << "x";
    // The keyfile back end cannot create its folder under a regular file.
    env["XDG_CONFIG_HOME"] = (dir.path() / "file" / "config").string();
    auto data = dir.path() / "data";
    auto r = qm::testing::run_command({QM_SYSPROXY_TOOL, "apply", data.string(), "21001"}, env);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    // The tool exits with 1 and says the settings are not writable.
    EXPECT_NE(r.output.find("not writable"), std::string::npos) << r.output;
    // Nothing could be written: the setting is the user's own, and a record kept now would
    // later put back what may by then be out of date.
    EXPECT_FALSE(std::filesystem::exists(data / "recovery.json"));
}

TEST(GSettingsCrash, ASecondProcessRestoresAfterTheFirstIsKilled) {
    qm::testing::TempDir dir;
    auto env = separate_settings_env(dir.path());
    // The user's settings are seeded through the `gsettings` tool so they land in this test's own
    // config folder.
    gsettings_set("", "mode", "'manual'", env);
    gsettings_set("http", "host", "'proxy.corp.example'", env);
    gsettings_set("http", "port", "3128", env);
    gsettings_set("", "ignore-hosts", "['corp.example']", env);

    auto data = dir.path() / "data";
    auto out = dir.path() / "child.out";
    // apply-and-wait applies the proxy, reports "applied" to the output file and keeps running
    // until it is killed.
    qm::testing::ChildProcess child(
        {{QM_SYSPROXY_TOOL, "apply-and-wait", data.string(), "21007", "localhost"}, env, out, {}});
    bool applied = false;
    // Polls the child's output every 10 ms, up to 1000 times (about 10 s).
    for (int i = 0; i < 1000 && !applied; ++i) {
        auto text = read_file(out);
        applied = text && text->find("applied") != std::string::npos;
        if (!applied) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(applied) << read_file(out).value_or("");
    EXPECT_EQ(gsettings_get("http", "port", env), "21007");
    // The kill leaves the recovery record behind, and a second process has to restore from it.
    child.kill_now();
    EXPECT_FALSE(child.running());
    ASSERT_TRUE(std::filesystem::exists(data / "recovery.json"));

    auto r = qm::testing::run_command({QM_SYSPROXY_TOOL, "restore", data.string()}, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "restored=true\n");
    EXPECT_EQ(gsettings_get("", "mode", env), "'manual'");
    EXPECT_EQ(gsettings_get("http", "host", env), "'proxy.corp.example'");
    EXPECT_EQ(gsettings_get("http", "port", env), "3128");
    // https was never set by the user, so it comes back at its default ''.
    EXPECT_EQ(gsettings_get("https", "host", env), "''");
    EXPECT_EQ(gsettings_get("", "ignore-hosts", env), "['corp.example']");
    EXPECT_FALSE(std::filesystem::exists(data / "recovery.json"));
}

} // namespace
} // namespace qm::test
