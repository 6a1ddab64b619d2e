/*
 * Tests for the documentation routes that the local API serves without a token: the gzip-only
 * static assets, the HTML page with its external init script, the licence text and the OpenAPI
 * document. Requests go through test::Fixture, and docs_get builds a Call that sends no token. The
 * OpenAPI test compares the document's (path, operationId) pairs with api_router's routes. An
 * operation added to one side but not the other therefore fails here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "localapi/router.hpp"
#include "localapi/routes.hpp"
#include "support.hpp"

namespace qm::localapi {
namespace {

using test::Call;
using test::Fixture;

// With token set to false no Authorization header is added, which shows these routes answer
// without one.
Call docs_get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Call c;
    c.target = std::move(target);
    c.token = false;
    c.headers = std::move(headers);
    return c;
}

// The assets exist only as stored gzip bytes, so a client that does not accept gzip gets 406
// GZIP_REQUIRED. The rows show that the header is matched without regard to case, that spaces and
// parameters around the token are tolerated, and that only the exact token "gzip" counts ("x-gzip"
// does not). A control character in the header refuses the request.
TEST(Docs, GzipMatrix) {
    Fixture f;
    const struct {
        std::optional<std::string> accept;
        bool served;
    } cases[] = {
        {"gzip, deflate, br", true}, {"GZIP", true}, {"gzip;q=0", true}, {" br , gzip ; q=0.5", true},
        {"br", false}, {std::nullopt, false}, {"", false}, {"x-gzip", false}, {"gzip\x01", false},
    };
    // Both assets are run through every row, and the trace names the asset and the header value
    // (or "(none)").
    for (const auto& target : {"/docs/swagger-ui.css", "/docs/swagger-ui-bundle.js"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(target) + " " + c.accept.value_or("(none)"));
            std::vector<std::pair<std::string, std::string>> headers;
            if (c.accept) headers.emplace_back("accept-encoding", *c.accept);
            const Response res = f.call(docs_get(target, headers));
            // nosniff is expected on refusals as well as on served assets.
            EXPECT_EQ(res["x-content-type-options"], "nosniff");
            if (c.served) {
                EXPECT_EQ(res.result_int(), 200);
                EXPECT_EQ(res[http::field::content_encoding], "gzip");
                // The answer depends on accept-encoding, so Vary names it; served assets may be
                // cached privately for an hour.
                EXPECT_EQ(res[http::field::vary], "accept-encoding");
                EXPECT_EQ(res[http::field::cache_control], "private, max-age=3600");
                EXPECT_TRUE(res.body().starts_with("\x1f\x8b")) << "stored gzip bytes";
            } else {
                // Refusals carry no-store instead, so the 406 is not cached like a served asset.
                EXPECT_EQ(res.result_int(), 406);
                EXPECT_EQ(test::body_json(res)["code"], "GZIP_REQUIRED");
                EXPECT_EQ(res[http::field::cache_control], "no-store");
            }
        }
    }
    // The content type follows the file and is not affected by the gzip encoding.
    EXPECT_EQ(f.call(docs_get("/docs/swagger-ui.css", {{"accept-encoding", "gzip"}}))[http::field::content_type],
              "text/css; charset=utf-8");
    EXPECT_EQ(f.call(docs_get("/docs/swagger-ui-bundle.js", {{"accept-encoding", "gzip"}}))[http::field::content_type],
              "text/javascript; charset=utf-8");
}

TEST(Docs, PageScriptAndLicence) {
    Fixture f;
    const Response page = f.call(docs_get("/docs"));
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    // script-src 'self' has no 'unsafe-inline', which is why the page must not contain an inline
    // script and loads its options from /docs/init.js.
    EXPECT_EQ(page["content-security-policy"],
              "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "connect-src 'self'; font-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(page[http::field::cache_control], "no-store");
    // /docs/ serves the same page as /docs.
    EXPECT_EQ(f.call(docs_get("/docs/")).body(), page.body());
    EXPECT_EQ(page.body().find("<script>"), std::string::npos) << "no inline script";
    EXPECT_NE(page.body().find(R"(<script src="/docs/init.js"></script>)"), std::string::npos);

    const Response init = f.call(docs_get("/docs/init.js"));
    EXPECT_EQ(init[http::field::content_type], "text/javascript; charset=utf-8");
    // last holds the offset of the previous option, so each option must come after it. Because
    // last starts at 0, even "url:" must not sit at offset 0.
    std::size_t last = 0;
    for (const char* option : {"url:", "dom_id:", "deepLinking:", "validatorUrl: null", "docExpansion:",
                               "defaultModelsExpandDepth:", "displayRequestDuration:", "persistAuthorization: false",
                               "filter:", "tryItOutEnabled:", "syntaxHighlight:"}) {
        const std::size_t at = init.body().find(option);
        ASSERT_NE(at, std::string::npos) << option;
        EXPECT_GT(at, last) << option << " in order";
        last = at;
    }

    const Response licence = f.call(docs_get("/docs/LICENSE.txt"));
    EXPECT_EQ(licence[http::field::content_type], "text/plain; charset=utf-8");
    // The exact byte count pins the bundled licence text, so any change to it shows up here.
    EXPECT_EQ(licence.body().size(), 11358u);
    EXPECT_TRUE(licence.body().find("Apache License") != std::string::npos);
}

TEST(Docs, OpenApiServersFollowTheHostAndMembersAreInByteOrder) {
    Fixture f;
    const struct {
        std::string host;
        std::string url;
    } cases[] = {{"localhost:21000", "http://localhost:21000"}, {"127.0.0.1:21000", "http://127.0.0.1:21000"},
                 {" [::1]:21000 ", "http://[::1]:21000"}};
    for (const auto& c : cases) {
        Call call = docs_get("/openapi.json", {{"host", c.host}});
        // With host off, the fixture adds no Host header of its own, so the case's value is the
        // only one sent.
        call.host = false;
        const Response res = f.call(call);
        ASSERT_EQ(res.result_int(), 200);
        EXPECT_EQ(res[http::field::content_type], "application/json");
        const Json doc = test::body_json(res);
        EXPECT_EQ(doc["servers"], Json::parse(R"([{"url":")" + c.url + R"(","description":"Quillmark Desktop trên máy này"}])"));
        // Members are serialised in byte order, so "components" is the first key in the body.
        EXPECT_TRUE(res.body().starts_with(R"({"components":{)")) << res.body().substr(0, 40);
        // Everything but `servers` is the embedded document.
        Json rest = doc;
        rest.erase("servers");
        Json embedded = openapi_document();
        embedded.erase("servers");
        EXPECT_EQ(rest, embedded);
    }
    const Json& doc = openapi_document();
    EXPECT_EQ(doc["openapi"], "3.0.3");
    // The counts pin the document's size, so an added tag, schema or shared response must be
    // reflected here.
    EXPECT_EQ(doc["tags"].size(), 7u);
    EXPECT_EQ(doc["components"]["schemas"].size(), 30u);
    EXPECT_EQ(doc["components"]["responses"].size(), 7u);
    // Paths and operation ids are exactly the router's.
    std::set<std::pair<std::string, std::string>> documented;
    // Each method entry under a path contributes one (path, operationId) pair.
    for (const auto& [path, item] : doc["paths"].items())
        for (const auto& [method, operation] : item.items())
            documented.emplace(path, operation["operationId"].get<std::string>());
    std::set<std::pair<std::string, std::string>> routed;
    for (const auto& route : api_router().routes())
        for (const auto& op : route.operations)
            if (!op.operation_id.empty()) routed.emplace(std::string(route.path), std::string(op.operation_id));
    EXPECT_EQ(documented, routed);
    EXPECT_EQ(documented.size(), 25u);
}

// The guide sends scripts to the settings screen: it must name what that screen shows (the row
// "Token" with an icon button to copy it), not a button the screen does not have.
TEST(Docs, TheTokenIsFoundWhereTheSettingsScreenShowsIt) {
    // The same wording is required both in the general description and in the bearer scheme's
    // description.
    const Json& doc = openapi_document();
    const std::string texts[] = {doc["info"]["description"].get<std::string>(),
                                 doc["components"]["securitySchemes"]["bearerAuth"]["description"].get<std::string>()};
    for (const auto& text : texts) {
        EXPECT_EQ(text.find("Sao chép token"), std::string::npos) << text;
        EXPECT_NE(text.find("Cài đặt → API"), std::string::npos) << text;
        EXPECT_NE(text.find("dòng **Token**"), std::string::npos) << text;
        EXPECT_NE(text.find("nút copy"), std::string::npos) << text;
    }
}

} // namespace
} // namespace qm::localapi
