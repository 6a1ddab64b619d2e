#pragma once
// The route table of the local API and its matching rules: literal segments match the raw path
// and win over {id}, which is the only segment percent-decoded; a dead end after a literal falls
// back to {id}. Paths match exactly: no trailing-slash redirect, no case folding.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "localapi/http.hpp"
#include "localapi/server_state.hpp"

namespace qm::localapi {

using Handler = boost::asio::awaitable<Response> (*)(const ServerState&, RouteRequest&);

struct Operation {
    http::verb method;
    std::string_view operation_id; // empty outside /v1
    Handler handler;
};

struct Route {
    std::string_view path; // the full path, "/v1/keys/{id}"
    std::vector<Operation> operations;
};

class Router {
public:
    explicit Router(std::vector<Route> routes);

    struct Match {
        const Route* route = nullptr;
        std::optional<std::string> id;
    };
    std::optional<Match> match(std::string_view path) const;

    const std::vector<Route>& routes() const { return routes_; }

    // The operation of `method` on `route`; HEAD is answered by GET.
    static const Operation* find(const Route& route, http::verb method);
    // "GET,HEAD,PATCH": the methods in registration order, GET followed by HEAD.
    static std::string allow(const Route& route);

private:
    struct Pattern {
        std::vector<std::string_view> segments;
        std::vector<bool> literal; // per segment: a literal, not {id}
    };
    std::vector<Route> routes_;
    std::vector<Pattern> patterns_; // one per route, split once
};

// The complete table: the 22 /v1 paths in registration order, then /, the documentation
// routes and /openapi.json.
const Router& api_router();

} // namespace qm::localapi
