/*
 * Table-driven checks of check_external_link: each LinkCase gives an input and either the exact
 * URL it must return or the refusal it must fail with. Accepted cases show the scheme and host
 * lower-cased and an encoded dot in the host decoded, while user info, port, path case, query and
 * fragment are kept. http, other schemes, unlisted or suffixed hosts, a trailing dot and an IP
 * address are NotAllowed. Missing or extra slashes, backslashes, spaces and a leading blank are
 * Invalid.
 */
#include <gtest/gtest.h>

#include "commands/external_link.hpp"

namespace qm::commands {
namespace {

struct LinkCase {
    const char* url;
    std::optional<std::string> opened; // none: refused
    // Read only when opened is empty; cases that pass leave it at its default.
    LinkRefusal refusal = LinkRefusal::Invalid;
};

class ExternalLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ExternalLink, OpensOnlyHttpsLinksToTheListedHosts) {
    const auto& c = GetParam();
    auto checked = check_external_link(c.url);
    // A case with an expected URL must pass and return exactly that text, normalised form
    // included.
    if (c.opened) {
        ASSERT_TRUE(checked) << c.url;
        EXPECT_EQ(*checked, *c.opened);
    } else {
        ASSERT_FALSE(checked) << c.url << " -> " << *checked;
        EXPECT_EQ(checked.error(), c.refusal) << c.url;
    }
}

// Short aliases keep each refusing case on one line.
constexpr auto kNot = LinkRefusal::NotAllowed;
constexpr auto kBad = LinkRefusal::Invalid;

INSTANTIATE_TEST_SUITE_P(
    Cases, ExternalLink,
    ::testing::Values(
        LinkCase{"https://quillmark.vn/pricing?x=1#top", "https://quillmark.vn/pricing?x=1#top"},
        LinkCase{"https://www.quillmark.vn", "https://www.quillmark.vn"},
        LinkCase{"HTTPS://QuillMark.VN/Help", "https://quillmark.vn/Help"},
        LinkCase{"https://t.me/quillmark", "https://t.me/quillmark"},
        LinkCase{"https://m.me/quillmark", "https://m.me/quillmark"},
        LinkCase{"https://zalo.me/0901234567", "https://zalo.me/0901234567"},
        LinkCase{"https://facebook.com/q", "https://facebook.com/q"},
        LinkCase{"https://user@quillmark.vn:8443/a", "https://user@quillmark.vn:8443/a"},
        LinkCase{"https://quillmark%2Evn/", "https://quillmark.vn/"},
        LinkCase{"http://quillmark.vn/", std::nullopt, kNot},
        LinkCase{"https://evil.quillmark.vn/", std::nullopt, kNot},
        LinkCase{"https://quillmark.vn.evil.com/", std::nullopt, kNot},
        LinkCase{"https://quillmark.vn./", std::nullopt, kNot},
        LinkCase{"https://127.0.0.1/", std::nullopt, kNot},
        LinkCase{"javascript:alert(1)", std::nullopt, kNot},
        LinkCase{"file:///etc/passwd", std::nullopt, kNot},
        LinkCase{"ftp://quillmark.vn/", std::nullopt, kNot},
        LinkCase{"https:quillmark.vn", std::nullopt, kBad},
        LinkCase{"https:\\\\quillmark.vn\\", std::nullopt, kBad},
        LinkCase{"https://quillmark.vn\\@evil.com/", std::nullopt, kBad},
        LinkCase{" https://quillmark.vn/", std::nullopt, kBad},
        LinkCase{"https://quillmark.vn/a b", std::nullopt, kBad},
        LinkCase{"https:///quillmark.vn", std::nullopt, kBad},
        LinkCase{"quillmark.vn", std::nullopt, kBad}, LinkCase{"", std::nullopt, kBad}));

} // namespace
} // namespace qm::commands
