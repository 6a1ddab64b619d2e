/*
 * Checks the route table from api_router(): which route a raw request path selects and what {id}
 * segment it captures, how many /v1 paths and distinct operation ids the table holds, and the
 * Allow list built from a route's methods.
 */
#include <gtest/gtest.h>

#include <set>

#include "localapi/router.hpp"

namespace qm::localapi {
namespace {

TEST(Router, MatchesLiteralsFirstAndFallsBackToId) {
    const struct {
        std::string_view path;
        std::string_view route; // empty: no match
        std::optional<std::string> id;
    } cases[] = {
        {"/v1/status", "/v1/status", std::nullopt},
        {"/v1/keys/start", "/v1/keys/start", std::nullopt},
        {"/v1/keys/buy", "/v1/keys/buy", std::nullopt},
        {"/v1/keys/101", "/v1/keys/{id}", "101"},
        {"/v1/keys/start/ip", "/v1/keys/{id}/ip", "start"},
        {"/v1/keys/101/start", "/v1/keys/{id}/start", "101"},
        {"/v1/keys/%31%30%31/stop", "/v1/keys/{id}/stop", "101"},
        {"/v1/keys/a%2Fb/stop", "/v1/keys/{id}/stop", "a/b"},
        {"/v1/keys/%2B7", "/v1/keys/{id}", "+7"},
        {"/v1/k%65ys/101", "", std::nullopt}, // literals match the raw path
        {"/v1/keys/", "", std::nullopt},
        {"/v1/keys//ip", "", std::nullopt},
        {"/v1/status/", "", std::nullopt},
        {"/V1/status", "", std::nullopt},
        {"/v1", "", std::nullopt},
        {"/", "/", std::nullopt},
        {"/docs", "/docs", std::nullopt},
        {"/docs/", "/docs/", std::nullopt},
        {"/docs//", "", std::nullopt},
        {"", "", std::nullopt},
        {"*", "", std::nullopt},
    };
    // Literal routes win over {id}: /v1/keys/start is its own route, but /v1/keys/start/ip has no
    // literal, so start becomes the id. Literal segments are compared on the raw path while the
    // captured id is percent-decoded, so %2F puts a slash inside the id. Empty segments, a
    // trailing slash and upper-case letters match nothing.
    for (const auto& c : cases) {
        auto m = api_router().match(c.path);
        if (c.route.empty()) {
            EXPECT_FALSE(m) << c.path;
            continue;
        }
        ASSERT_TRUE(m) << c.path;
        EXPECT_EQ(m->route->path, c.route) << c.path;
        EXPECT_EQ(m->id, c.id) << c.path;
    }
}

TEST(Router, TableHasThe22PathsAnd25Operations) {
    std::size_t paths = 0;
    std::set<std::string_view> ids;
    // Only paths under /v1 are counted, and operation ids go into a set, so an id repeated across
    // routes counts once.
    for (const auto& route : api_router().routes()) {
        if (!route.path.starts_with("/v1")) continue;
        ++paths;
        for (const auto& op : route.operations)
            ids.insert(op.operation_id);
    }
    EXPECT_EQ(paths, 22u);
    EXPECT_EQ(ids.size(), 25u);
}

TEST(Router, AllowListsMethodsInOrderWithHeadAfterGet) {
    EXPECT_EQ(Router::allow(*api_router().match("/v1/keys/7")->route), "GET,HEAD,PATCH");
    EXPECT_EQ(Router::allow(*api_router().match("/v1/system-proxy")->route), "GET,HEAD,PUT,DELETE");
    EXPECT_EQ(Router::allow(*api_router().match("/v1/keys/start")->route), "POST");
    const auto& status = *api_router().match("/v1/status")->route;
    // HEAD is found for a route that has GET, while POST is not.
    EXPECT_NE(Router::find(status, http::verb::head), nullptr);
    EXPECT_EQ(Router::find(status, http::verb::post), nullptr);
}

} // namespace
} // namespace qm::localapi
