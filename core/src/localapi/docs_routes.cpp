// The routes outside /v1: the redirect to the documentation, the page and its start-up script.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "localapi/docs_assets.hpp"
#include "localapi/guard.hpp"
#include "localapi/local_api_error.hpp"
#include "localapi/routes.hpp"
#include "util/ascii.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::localapi {

namespace {

// Sent only with the docs page. Scripts, styles and connections must come from this server, inline
// style is permitted, images and fonts may also be data: URLs, and the page can be neither framed
// nor used to submit forms.
constexpr std::string_view kDocsPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// No inline script: the policy allows scripts from this server only.
constexpr std::string_view kDocsPage = R"(<!doctype html>
<html lang="vi">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>API nội bộ · Quillmark Desktop</title>
<link rel="stylesheet" href="/docs/swagger-ui.css">
</head>
<body>
<div id="swagger-ui"></div>
<noscript>Trang tài liệu cần JavaScript. Bản OpenAPI: <a href="/openapi.json">/openapi.json</a></noscript>
<script src="/docs/swagger-ui-bundle.js"></script>
<script src="/docs/init.js"></script>
</body>
</html>
)";

// Served as /docs/init.js. It does nothing when the bundle did not define SwaggerUIBundle, and
// otherwise loads /openapi.json from the same server, which the connect-src 'self' rule allows.
constexpr std::string_view kInitScript = R"(window.addEventListener("load", function () {
  if (typeof window.SwaggerUIBundle !== "function") return;
  window.ui = window.SwaggerUIBundle({
    url: "/openapi.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    validatorUrl: null,
    docExpansion: "list",
    defaultModelsExpandDepth: 0,
    displayRequestDuration: true,
    persistAuthorization: false,
    filter: true,
    tryItOutEnabled: true,
    syntaxHighlight: { activated: true, theme: "agate" }
  });
});
)";

} // namespace

// Serves an embedded asset with an hour of private caching. Uncompressed assets are returned as
// they are. Gzip bytes are sent only when the client lists gzip in Accept-Encoding; otherwise the
// reply is a 406, because only the compressed bytes exist to be sent.
Response serve_gzip_asset(const RequestHead& head, bool gzipped, std::string_view bytes, std::string_view content_type) {
    Response res = text_response(std::string(bytes), content_type);
    res.set(http::field::cache_control, "private, max-age=3600");
    if (!gzipped) return res;
    auto refuse = [] {
        return LocalApiError::make(406, "GZIP_REQUIRED", "Trình duyệt cần hỗ trợ gzip để tải tài liệu.").into_response();
    };
    auto it = head.find(http::field::accept_encoding);
    if (it == head.end()) return refuse();
    const std::string_view value = it->value();
    // Any byte outside tab and printable ASCII refuses the request before any parsing is tried.
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return refuse();
    }
    // Walks the comma-separated list and cuts each element at its first ';', so parameters are
    // ignored. For "deflate, GZIP;q=0.5" the elements are "deflate" and then "GZIP", and the
    // second matches case-insensitively.
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        std::string_view element = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        element = trim_ascii(element.substr(0, element.find(';')));
        if (equals_ignoring_ascii_case(element, "gzip")) {
            res.set(http::field::content_encoding, "gzip");
            // Vary tells caches that this body depends on Accept-Encoding, since clients without
            // gzip get the 406 instead.
            res.set(http::field::vary, "accept-encoding");
            return res;
        }
        // The last element did not match, so no listed coding was gzip.
        if (comma == std::string_view::npos) return refuse();
        start = comma + 1;
    }
}

// Parsed once on first use and kept for the life of the process. A static local is initialised
// thread-safely, and a text that does not parse to a JSON object aborts the process.
const Json& openapi_document() {
    static const Json document = [] {
        // Anything from the first NUL byte onward is dropped before parsing.
        auto parsed = parse_json(embedded_openapi_text().substr(0, embedded_openapi_text().find('\0')));
        if (!parsed || !parsed->is_object()) {
            std::fputs("openapi.json is valid JSON\n", stderr);
            std::abort();
        }
        return std::move(*parsed);
    }();
    return document;
}

awaitable<Response> docs_swagger_ui_css(const ServerState& state, RouteRequest& request) {
    co_return serve_gzip_asset(request.head, state.docs.gzipped, state.docs.swagger_css, "text/css; charset=utf-8");
}

awaitable<Response> docs_swagger_ui_bundle_js(const ServerState& state, RouteRequest& request) {
    co_return serve_gzip_asset(request.head, state.docs.gzipped, state.docs.swagger_bundle,
                               "text/javascript; charset=utf-8");
}

awaitable<Response> docs_license_txt(const ServerState& state, RouteRequest&) {
    co_return text_response(std::string(state.docs.license_text), "text/plain; charset=utf-8");
}

awaitable<Response> serve_openapi_json(const ServerState& state, RouteRequest& request) {
    const std::string host = check_host(request.head, state.port).value_or(fmt::format("127.0.0.1:{}", state.port));
    // Copies the cached document, so setting servers never changes the shared static copy.
    Json document = openapi_document();
    document["servers"] = Json::array({Json{{"url", "http://" + host}, {"description", "Quillmark Desktop trên máy này"}}});
    co_return json_response(document);
}

awaitable<Response> redirect_root(const ServerState&, RouteRequest&) {
    // A 303 with version 11 (HTTP/1.1) sends the client from / to /docs with a GET, and
    // prepare_payload sets the Content-Length of the empty body.
    Response res{http::status::see_other, 11};
    res.set(http::field::location, "/docs");
    res.prepare_payload();
    co_return res;
}

awaitable<Response> docs_index(const ServerState&, RouteRequest&) {
    Response res = text_response(std::string(kDocsPage), "text/html; charset=utf-8");
    // The policy header is added to the HTML page alone; the stylesheet, bundle and start-up
    // script are sent without it.
    res.set("content-security-policy", kDocsPolicy);
    co_return res;
}

awaitable<Response> docs_init_js(const ServerState&, RouteRequest&) {
    co_return text_response(std::string(kInitScript), "text/javascript; charset=utf-8");
}

} // namespace qm::localapi
