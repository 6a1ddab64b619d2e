// The routes outside /v1: the redirect to the documentation, the page and its start-up script.
#include "localapi/routes.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::localapi {

namespace {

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

awaitable<Response> redirect_root(const ServerState&, RouteRequest&) {
    Response res{http::status::see_other, 11};
    res.set(http::field::location, "/docs");
    res.prepare_payload();
    co_return res;
}

awaitable<Response> docs_index(const ServerState&, RouteRequest&) {
    Response res = text_response(std::string(kDocsPage), "text/html; charset=utf-8");
    res.set("content-security-policy", kDocsPolicy);
    co_return res;
}

awaitable<Response> docs_init_js(const ServerState&, RouteRequest&) {
    co_return text_response(std::string(kInitScript), "text/javascript; charset=utf-8");
}

} // namespace qm::localapi
