// The forwarder's pure rules: host-and-port texts, the direct list, request lines, absolute
// URIs, the head sent to an origin, upstream status lines and the reply bytes.
#include <gtest/gtest.h>

#include "forwarder/direct_list.hpp"
#include "forwarder/http_front.hpp"
#include "forwarder/shared.hpp"
#include "forwarder/socks5.hpp"
#include "forwarder/tunnel.hpp"

namespace qm {
namespace {

TEST(HostPortText, ParsesTheFormsClientsAndTheServiceUse) {
    const struct {
        std::string_view text;
        std::uint16_t default_port;
        std::optional<HostPort> expected;
    } cases[] = {
        {"[2001:db8::1]:8443", 443, HostPort{"2001:db8::1", 8443}},
        {"[2001:db8::1]", 443, HostPort{"2001:db8::1", 443}},
        {"2001:db8::1", 443, HostPort{"2001:db8::1", 443}},
        {"example.org", 443, HostPort{"example.org", 443}},
        {"example.org:8080", 443, HostPort{"example.org", 8080}},
        {"example.org:+81", 443, HostPort{"example.org", 81}},
        {"example.org:00080", 443, HostPort{"example.org", 80}},
        {"example.org:65535", 443, HostPort{"example.org", 65535}},
        {":80", 0, HostPort{"", 80}},
        {"example.org:", 443, std::nullopt},
        {"example.org:65536", 443, std::nullopt},
        {"example.org:+", 443, std::nullopt},
        {"example.org:-1", 443, std::nullopt},
        {"example.org:8a", 443, std::nullopt},
        {"[::1]x", 443, std::nullopt},
        {"[::1", 443, std::nullopt},
        {"[::1]:", 443, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_host_port(c.text, c.default_port), c.expected) << c.text;
    }
}

TEST(HostPortText, FormatsAuthoritiesWithBracketsOnlyWhereNeeded) {
    EXPECT_EQ(format_authority("2001:db8::1", 443), "[2001:db8::1]:443");
    EXPECT_EQ(format_authority("[::1]", 443), "[::1]:443");
    EXPECT_EQ(format_authority("example.org", 80), "example.org:80");
}

// The built-in list is localhost, the IPv4 loopback, the "<local>" token, the service domain and a
// wildcard for its subdomains. Feeding that list back through the splitter must return it
// unchanged, so splitting leaves entries that are already clean alone.
TEST(DirectList, BuiltInListSurvivesTheSplittingRuleUnchanged) {
    const std::string domain(kServiceDomain);
    const std::vector<std::string> expected{"localhost", "127.0.0.1", "<local>", domain,
                                            "*." + domain};
    EXPECT_EQ(built_in_direct_list(), expected);
    EXPECT_EQ(split_direct_entries(expected), expected);
    // Entries may be separated by semicolons, commas and whitespace. They are lowercased, empty
    // pieces are dropped and duplicates keep their first place, so "Intranet.Example" and
    // "intranet.example" collapse to one entry. A string holding only whitespace adds nothing.
    EXPECT_EQ(split_direct_entries({"Intranet.Example; *.Corp.Example,intranet.example", " \t"}),
              (std::vector<std::string>{"intranet.example", "*.corp.example"}));
}

TEST(DirectList, RoutesHostsByTheFirstMatchingEntry) {
    // Built with an empty argument, the shared state has no upstream, so every host off the
    // built-in list routes to NoUpstream rather than Upstream.
    ForwarderShared shared({});
    const std::string domain(kServiceDomain);
    const struct {
        std::string host;
        Route::Kind expected;
    } with_default_list[] = {
        {"LOCALHOST", Route::Kind::Direct},
        {"  localhost ", Route::Kind::Direct},
        {"127.0.0.1", Route::Kind::Direct},
        {"intranet", Route::Kind::Direct},  // no dot: <local>
        {"", Route::Kind::Direct},          // empty matches <local> too
        {"[::1]", Route::Kind::NoUpstream}, // ::1 has ':'
        {"10.0.0.1", Route::Kind::NoUpstream},
        {domain, Route::Kind::Direct},
        {"api." + domain, Route::Kind::Direct},
        {"a.b." + domain, Route::Kind::Direct},
        {"x" + domain, Route::Kind::NoUpstream},
        {"127.0.0.10", Route::Kind::NoUpstream},
    };
    for (const auto& c : with_default_list)
        EXPECT_EQ(shared.route(c.host).kind, c.expected) << c.host;

    // Once an upstream is set, hosts off the direct list route to it, and the route carries its
    // address.
    shared.set_upstream(HostPort{"10.1.2.3", 8080});
    auto route = shared.route("example.org");
    EXPECT_EQ(route.kind, Route::Kind::Upstream);
    EXPECT_EQ(route.upstream, (HostPort{"10.1.2.3", 8080}));

    // A bypass list replaces the built-in list instead of adding to it, which is why "localhost"
    // now goes upstream. "*.example.*" needs a dot on each side of "example", so bare
    // "example.com" misses, and "exact.org" matches only the whole host, not a longer name that
    // starts with it.
    shared.set_bypass({"*.example.*", "exact.org"});
    EXPECT_EQ(shared.route("www.example.com").kind, Route::Kind::Direct);
    EXPECT_EQ(shared.route("example.com").kind, Route::Kind::Upstream);
    EXPECT_EQ(shared.route("exact.org").kind, Route::Kind::Direct);
    EXPECT_EQ(shared.route("exact.org.evil").kind, Route::Kind::Upstream);
    EXPECT_EQ(shared.route("localhost").kind, Route::Kind::Upstream);
}

// A star matches any run of characters, including an empty one, so "a**" matches "a" and "*"
// matches "". A star must be retried over longer spans instead of keeping its first choice. "*.x"
// still needs its dot, and "a*b" must consume the text to its end.
TEST(DirectList, WildcardsBacktrackCorrectly) {
    EXPECT_TRUE(wildcard_match("*a*b", "xaxaxb"));
    EXPECT_TRUE(wildcard_match("a**", "a"));
    EXPECT_FALSE(wildcard_match("*.x", "x"));
    EXPECT_FALSE(wildcard_match("a*b", "ab c"));
    EXPECT_TRUE(wildcard_match("*", ""));
}

// Setting the same upstream again returns false and leaves the counters, the last error and the
// generation alone. A different port counts as a change: it returns true, zeroes the failure
// count, clears the last error and raises the generation by one.
TEST(UpstreamControl, OnlyARealChangeResetsCountersAndSignals) {
    ForwarderShared shared({});
    shared.set_upstream(HostPort{"10.0.0.1", 3128});
    // Results are reported with the generation they started under, so reports that belong to a
    // replaced upstream can be told apart.
    const auto generation = shared.upstream_changed.value();
    // An error and a failure both raise the consecutive count, so the count reaches 2 and
    // last_error holds the later text.
    shared.record_upstream_error("upstream connect: connection refused", generation);
    shared.record_upstream_failure("upstream write failed", generation);

    EXPECT_FALSE(shared.set_upstream(HostPort{"10.0.0.1", 3128}));
    auto stats = shared.stats();
    EXPECT_EQ(stats.consecutive_upstream_failures, 2u);
    EXPECT_EQ(stats.last_error, "upstream write failed");
    EXPECT_EQ(shared.upstream_changed.value(), generation);

    EXPECT_TRUE(shared.set_upstream(HostPort{"10.0.0.1", 3129})); // another port is a change
    stats = shared.stats();
    EXPECT_EQ(stats.consecutive_upstream_failures, 0u);
    EXPECT_EQ(stats.last_error, std::nullopt);
    EXPECT_EQ(shared.upstream_changed.value(), generation + 1);

    shared.record_upstream_error("x", generation + 1);
    // Success resets the consecutive count but keeps last_error as it was.
    shared.record_upstream_success(generation + 1); // success keeps the last error
    EXPECT_EQ(shared.stats().last_error, "x");
    EXPECT_EQ(shared.stats().consecutive_upstream_failures, 0u);
    // A report tagged with an older generation is ignored, so neither last_error nor the count
    // moves.
    shared.record_upstream_error("through the replaced upstream", generation);
    EXPECT_EQ(shared.stats().last_error, "x");
    EXPECT_EQ(shared.stats().consecutive_upstream_failures, 0u);

    // Clearing the upstream is a change the first time and not the second, so the generation ends
    // at generation + 2.
    EXPECT_TRUE(shared.set_upstream(std::nullopt));
    EXPECT_FALSE(shared.set_upstream(std::nullopt));
    EXPECT_EQ(shared.upstream_changed.value(), generation + 2);
}

TEST(UpstreamControl, StatsJsonHasItsMembersInOrder) {
    // The aggregate fills active, total, consecutive failures and last error in that order. The
    // JSON keys are camelCase in the same order, and an absent error is written as null.
    ForwarderStats stats{3, 17, 2, std::nullopt};
    EXPECT_EQ(
        dump_json(to_json(stats)),
        R"({"activeConnections":3,"totalConnections":17,"consecutiveUpstreamFailures":2,"lastError":null})");
    stats.last_error = "upstream CONNECT status 407";
    EXPECT_EQ(to_json(stats)["lastError"], "upstream CONNECT status 407");
}

TEST(HttpRequest, SplitsTheRequestLineAtSingleSpaces) {
    // The line is cut at single spaces into three fields, and anything after the third is ignored,
    // so "extra" is dropped. Fewer than three fields fails, while two adjacent spaces give an
    // empty target instead of a failure. CONNECT is recognized in any case, but only as the whole
    // word.
    auto line = parse_request_line("CONNECT a:1 HTTP/1.1 extra\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->method, "CONNECT");
    EXPECT_EQ(line->target, "a:1");
    EXPECT_EQ(line->version, "HTTP/1.1");
    EXPECT_FALSE(parse_request_line("GET /\r\n\r\n"));
    EXPECT_FALSE(parse_request_line("GET\r\n\r\n"));
    line = parse_request_line("GET  HTTP/1.1\r\n\r\n"); // two spaces: an empty target
    ASSERT_TRUE(line);
    EXPECT_EQ(line->target, "");
    EXPECT_TRUE(is_connect_method("connect"));
    EXPECT_TRUE(is_connect_method("CoNnEcT"));
    EXPECT_FALSE(is_connect_method("CONNECTX"));
}

// Only the http scheme is accepted, matched in any case, and the host keeps its own case. The port
// defaults to 80, userinfo up to the last '@' is discarded, and a missing path becomes "/" with
// any query kept after it. An empty host, another scheme, a relative target or a port above 65535
// is rejected.
TEST(HttpRequest, ReadsAbsoluteHttpUris) {
    const struct {
        std::string_view target;
        std::optional<std::pair<HostPort, std::string>> expected;
    } cases[] = {
        {"http://example.org/a?b", {{{"example.org", 80}, "/a?b"}}},
        {"HTTP://Example.org", {{{"Example.org", 80}, "/"}}},
        {"http://user:pw@example.org:8080?q=1", {{{"example.org", 8080}, "/?q=1"}}},
        {"http://a@b@example.org/x", {{{"example.org", 80}, "/x"}}},
        {"http://[2001:db8::1]:81/", {{{"2001:db8::1", 81}, "/"}}},
        {"https://example.org/", std::nullopt},
        {"/", std::nullopt},
        {"http:/", std::nullopt},
        {"http:///path", std::nullopt}, // empty host
        {"http://example.org:99999/", std::nullopt},
    };
    for (const auto& c : cases) {
        auto uri = parse_absolute_http_uri(c.target);
        // ASSERT returns from the test on a mismatch, so c.expected is dereferenced only when both
        // sides hold a value.
        ASSERT_EQ(uri.has_value(), c.expected.has_value()) << c.target;
        if (uri) {
            EXPECT_EQ(uri->target, c.expected->first) << c.target;
            EXPECT_EQ(uri->path, c.expected->second) << c.target;
        }
    }
}

// The request line is rebuilt from the given pieces. Proxy-Authorization, Connection, Keep-Alive
// and Proxy-Connection are removed, with Connection found even with spaces around its name and in
// another case. Every other line is copied byte for byte, even when it is not UTF-8 or has no
// colon, and "Connection: close" is added before the blank line.
TEST(HttpRequest, OriginHeadDropsHopByHopHeadersAndKeepsBytes) {
    const std::string head = "GET http://example.org/p HTTP/1.1\r\nHost: "
                             "example.org\r\nProxy-Authorization: Basic eA==\r\n"
                             " CONNECTION : keep-alive\r\nKeep-Alive: 5\r\nProxy-Connection: "
                             "keep-alive\r\nX-Raw: \xff\xfe\r\n"
                             "Broken header line\r\n\r\n";
    EXPECT_EQ(rewrite_request_head(head, "GET", "/p", "HTTP/1.1"),
              "GET /p HTTP/1.1\r\nHost: example.org\r\nX-Raw: \xff\xfe\r\nBroken header line\r\n"
              "Connection: close\r\n\r\n");
}

TEST(HttpReplies, ErrorBodiesHaveTheirLengthsAndFraming) {
    using namespace http_reply;
    // These sizes pin each canned body's byte length, so editing a message text means updating its
    // number here.
    const std::pair<std::string_view, std::size_t> bodies[] = {
        {kBadRequestLine, 32},    {kBadConnectTarget, 40},    {kNotAProxyRequest, 120},
        {kNoUpstream, 65},        {kUpstreamUnreachable, 64}, {kUpstreamRefused, 70},
        {kDirectUnreachable, 56}, {kAwaitingUpstream, 86},
    };
    for (const auto& [body, length] : bodies)
        EXPECT_EQ(body.size(), length) << body;
    EXPECT_EQ(kConnectEstablished.size(), 71u);
    // error_response frames the body with a status line, a UTF-8 text/plain type, a Content-Length
    // equal to the body's size, Connection: close and a Proxy-Agent header.
    EXPECT_EQ(error_response(503, "Service Unavailable", kNoUpstream),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nContent-Length: 65\r\n"
              "Connection: close\r\nProxy-Agent: Quillmark-Desktop\r\n\r\n" +
                  std::string(kNoUpstream));
}

TEST(UpstreamAnswer, ReadsTheStatusOrZero) {
    // A status is read only from "HTTP/" plus a version, one space and a number that fits in 16
    // bits. A leading '+' and a missing reason phrase are tolerated, while a double space, another
    // protocol word, a non-UTF-8 line or no number at all gives 0.
    const std::pair<std::string_view, std::uint16_t> cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.0 204 No Content\r\n\r\n", 204},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 407},
        {"HTTP/1.1 200\r\n\r\n", 200},
        {"HTTP/1.1 +200 OK\r\n\r\n", 200},
        {"ICY 200 OK\r\n\r\n", 0},
        {"HTTP 200 OK\r\n\r\n", 0},
        {"HTTP/1.1  200 OK\r\n\r\n", 0},
        {"HTTP/1.1 70000 Big\r\n\r\n", 0},
        {"HTTP/1.1 200 \xff\r\n\r\n", 0}, // not UTF-8
        {"HTTP/1.1\r\n\r\n", 0},
    };
    for (const auto& [head, status] : cases)
        EXPECT_EQ(parse_upstream_status(head), status) << head;
    // The CONNECT sent upstream uses the bracketed authority both as target and as Host value, and
    // asks the proxy to keep the connection alive.
    EXPECT_EQ(upstream_connect_request(format_authority("2001:db8::1", 443)),
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nProxy-Connection: "
              "Keep-Alive\r\n\r\n");
}

TEST(TargetHosts, ControlBytesAreRefused) {
    // Bytes above 0x7f pass, while CR, LF, NUL, tab and DEL anywhere in the host are refused.
    EXPECT_TRUE(is_acceptable_target_host("example.org"));
    EXPECT_TRUE(is_acceptable_target_host("b\xc3\xa1o.vn"));
    using namespace std::string_view_literals;
    // The sv literals keep the embedded NUL, which would end a plain C string early.
    for (std::string_view bad : {"a\r\nb"sv, "a\nb"sv, "a\0b"sv, "a\tb"sv, "a\x7f"sv})
        EXPECT_FALSE(is_acceptable_target_host(bad));
}

// The longest run of zero groups becomes "::", leading zeros inside a group are dropped, and a
// lone zero group stays "0", as in "2001:db8:0:1::1". An IPv4-mapped address ends in dotted
// decimal, and an address with no run of zero groups is written out in full.
TEST(Socks5Text, Ipv6AddressesUseTheStandardForm) {
    // Builds a 16-byte address and zero-fills whatever the list leaves out.
    auto v6 = [](std::initializer_list<std::uint8_t> bytes) {
        std::array<std::uint8_t, 16> out{};
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return out;
    };
    EXPECT_EQ(ipv6_text(v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})), "::1");
    EXPECT_EQ(ipv6_text(v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
              "2001:db8::1");
    EXPECT_EQ(ipv6_text(v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4})),
              "::ffff:1.2.3.4");
    EXPECT_EQ(ipv6_text(v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1})),
              "2001:db8:0:1::1");
    EXPECT_EQ(ipv6_text(v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1})),
              "2001:db8:0:1:1:1:1:1");
}

} // namespace
} // namespace qm
