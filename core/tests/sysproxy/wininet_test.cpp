/*
 * Tests the WinInet value helpers over the file-backed store. The tests cover how each stored
 * value is decoded by type and size, how a bypass list becomes the ProxyOverride text, and which
 * ProxyServer strings count as this machine. They also check how write and disable change the
 * store, and how a store that cannot be opened fails every operation.
 */
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace qm::test {
namespace {

using T = RegistryType;

// The seeded values go into an empty store. Any value whose type or size does not fit its name
// decodes as absent, shown as {}.
struct DecodeCase {
    const char* name;
    std::vector<std::pair<std::string, RegistryValue>> seeded;
    WinInetValues expected;
};

class ReadValues : public FileStoreTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(ReadValues, DecodesEachValueByTypeAndSize) {
    for (const auto& [name, value] : GetParam().seeded)
        ASSERT_TRUE(store->put(name, value));
    auto values = read_wininet_values(*store);
    ASSERT_TRUE(values) << values.error().detail;
    EXPECT_EQ(*values, GetParam().expected);
}

// The dword 1 in little-endian and in big-endian byte order, as the expected values show.
const std::string kOneLE("\x01\x00\x00\x00", 4);
const std::string kOneBE("\x00\x00\x00\x01", 4);

// ProxyEnable decodes only from a four-byte Dword or a DwordBigEndian; a string, three bytes or
// four-byte Binary read as absent. Text decodes from String or ExpandString and is cut at the
// first NUL; it reads as absent if it is invalid UTF-8 or stored as a Dword.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadValues,
    ::testing::Values(
        DecodeCase{"dword", {{kProxyEnable, raw(T::Dword, kOneLE)}}, {1u, {}, {}, {}}},
        DecodeCase{
            "big_endian_dword", {{kProxyEnable, raw(T::DwordBigEndian, kOneBE)}}, {1u, {}, {}, {}}},
        DecodeCase{"dword_as_string", {{kProxyEnable, text("1")}}, {}},
        DecodeCase{
            "short_dword", {{kProxyEnable, raw(T::Dword, std::string("\x01\x00\x00", 3))}}, {}},
        DecodeCase{"binary_of_four_bytes", {{kProxyEnable, raw(T::Binary, kOneLE)}}, {}},
        DecodeCase{"all_text_values",
                   {{kProxyServer, text("a:1")},
                    {kProxyOverride, text("<local>")},
                    {kAutoConfigUrl, raw(T::ExpandString, "http://h/p.pac")}},
                   {{}, "a:1", "<local>", "http://h/p.pac"}},
        DecodeCase{"text_ends_at_terminator",
                   {{kProxyServer, text(std::string("a:1\0junk", 8))}},
                   {{}, "a:1", {}, {}}},
        DecodeCase{"invalid_utf8_text", {{kProxyServer, text("\xff\xfe")}}, {}},
        DecodeCase{"text_stored_as_dword", {{kProxyServer, raw(T::Dword, kOneLE)}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyOverrideText, TrimsDropsEmptyAndCollapsesEqualNeighbours) {
    // Entries are trimmed, blank ones dropped, and only adjacent duplicates collapsed: the last
    // "localhost" stays because its neighbour is 127.0.0.1.
    EXPECT_EQ(proxy_override_text({" localhost", "localhost ", "", "127.0.0.1", "  ", "localhost"}),
              "localhost;127.0.0.1;localhost");
    EXPECT_EQ(proxy_override_text({}), "");
    // Trimming also removes the Unicode no-break space and ideographic space.
    EXPECT_EQ(proxy_override_text({"\u00a0a.example\u3000", "b"}), "a.example;b");
}

struct LocalCase {
    std::optional<std::uint32_t> enable;
    std::optional<std::string> server;
    bool local;
};

class PointsToLocal : public ::testing::TestWithParam<LocalCase> {};

// Only an enable flag of exactly 1 with a server present can count as local.
TEST_P(PointsToLocal, RecognisesThisMachineInEveryEntryForm) {
    WinInetValues v;
    v.proxy_enable = GetParam().enable;
    v.proxy_server = GetParam().server;
    EXPECT_EQ(points_to_local_proxy(v), GetParam().local) << GetParam().server.value_or("<absent>");
}

// Entries are split on ";", each may carry a "proto=" prefix, and whitespace is trimmed. localhost
// matches in any case, as do any 127.x address (even "127.") and ::1 with or without brackets. One
// local entry is enough. An empty server, or enable 0, 2 or absent, is never local.
INSTANTIATE_TEST_SUITE_P(
    Cases, PointsToLocal,
    ::testing::Values(LocalCase{1u, "[::1]:8080", true}, LocalCase{1u, "LOCALHOST", true},
                      LocalCase{1u, "127.0.0.2:9000", true}, LocalCase{1u, "127.0.0.1:21001", true},
                      LocalCase{1u, "http=proxy.example:80;https=127.0.0.1:21001", true},
                      LocalCase{1u, " ; socks= localhost:1080 ", true},
                      LocalCase{1u, "::1", true}, // bare address, colons kept whole
                      LocalCase{1u, "proxy.example:8080", false}, LocalCase{1u, "127.", true},
                      LocalCase{1u, "10.0.0.1:3128;", false}, LocalCase{1u, "", false},
                      LocalCase{0u, "127.0.0.1:21001", false},
                      LocalCase{2u, "127.0.0.1:21001", false},
                      LocalCase{std::nullopt, "127.0.0.1:21001", false},
                      LocalCase{1u, std::nullopt, false}));

TEST_F(FileStoreTest, WriteDeletesAbsentValuesAndNotifiesOnce) {
    seed_user_setting();
    // An empty override is written as empty text, while nullopt deletes the value.
    ASSERT_TRUE(write_wininet_values(*store, {1u, "127.0.0.1:21001", "", std::nullopt}));
    auto values = all();
    EXPECT_EQ(values.at(kProxyEnable), RegistryValue::dword(1));
    EXPECT_EQ(values.at(kProxyServer), text("127.0.0.1:21001"));
    EXPECT_EQ(values.at(kProxyOverride), text("")); // an empty text is written, not deleted
    EXPECT_FALSE(values.contains(kAutoConfigUrl));
    EXPECT_EQ(store->notifications(), 1);
}

TEST_F(FileStoreTest, AFailingWriteStopsThereWithoutNotifying) {
    seed_user_setting();
    // The second change, ProxyServer, fails; ProxyEnable was already written and stays, and
    // nothing is notified.
    store->fail_change(2); // ProxyServer
    auto written = write_wininet_values(*store, {1u, "127.0.0.1:21001", "", std::nullopt});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, SysProxyError::Kind::Io);
    auto values = all();
    EXPECT_EQ(values.at(kProxyEnable), RegistryValue::dword(1)); // written before the failure stays
    EXPECT_EQ(values.at(kProxyServer), text("proxy.corp.example:8080"));
    EXPECT_TRUE(values.contains(kAutoConfigUrl));
    EXPECT_EQ(store->notifications(), 0);
}

TEST_F(FileStoreTest, DisableKeepsServerAndBypassAndDropsTheScript) {
    seed({{kProxyEnable, RegistryValue::dword(1)},
          {kProxyServer, text("127.0.0.1:21001")},
          {kAutoConfigUrl, text("http://x/p.pac")}});
    // Disabling sets enable to 0 and removes the script, leaving the server and the override as
    // they were.
    ASSERT_TRUE(disable_wininet_proxy(*store));
    auto values = all();
    EXPECT_EQ(values.at(kProxyEnable), RegistryValue::dword(0));
    EXPECT_EQ(values.at(kProxyServer), text("127.0.0.1:21001"));
    EXPECT_FALSE(values.contains(kProxyOverride)); // absent stays absent
    EXPECT_FALSE(values.contains(kAutoConfigUrl));
}

TEST_F(FileStoreTest, AKeyThatCannotBeOpenedFailsEveryOperation) {
    seed_user_setting();
    store->fail_open(true);
    EXPECT_FALSE(read_wininet_values(*store));
    EXPECT_FALSE(write_wininet_values(*store, {}));
    // The store overload of points_to_local_proxy also evaluates false when the store cannot be
    // opened.
    EXPECT_FALSE(points_to_local_proxy(*store));
    EXPECT_FALSE(disable_wininet_proxy(*store));
    store->fail_open(false);
    // Once reopened, all four seeded values are still there, so the failed write and disable
    // changed nothing.
    EXPECT_EQ(all().size(), 4u);
}

} // namespace
} // namespace qm::test
