#pragma once
// Drives the local API without sockets: a request head built from text, run through
// serve_request on a private io_context.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "fake_backend.hpp"
#include "localapi/docs_assets.hpp"
#include "localapi/service.hpp"
#include "util/json.hpp"

namespace qm::localapi::test {

inline constexpr std::uint16_t kPort = 21000;
inline constexpr std::string_view kToken = "qml_test-token-0123456789abcdefghijklmnopqrstu";

struct Call {
    std::string method = "GET";
    std::string target = "/v1/status";
    std::vector<std::pair<std::string, std::string>> headers; // added after Host and Authorization
    std::string body;
    bool host = true;  // Host: 127.0.0.1:21000
    bool token = true; // Authorization: Bearer <kToken>
};

struct Fixture {
    std::shared_ptr<qm::testing::FakeBackend> backend = std::make_shared<qm::testing::FakeBackend>();
    std::shared_ptr<TokenCache> cache = std::make_shared<TokenCache>(std::string(kToken));
    ServerState state() const { return ServerState{backend, cache, embedded_docs_assets(), kPort}; }

    Response call(const Call& c) const {
        http::request<http::empty_body> req;
        req.method_string(c.method);
        req.target(c.target);
        req.version(11);
        if (c.host) req.insert(http::field::host, "127.0.0.1:21000");
        if (c.token) req.insert(http::field::authorization, "Bearer " + std::string(kToken));
        for (const auto& [name, value] : c.headers)
            req.insert(name, value);
        StringBodySource body(c.body);
        const ServerState s = state();
        boost::asio::io_context io;
        Response out;
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { out = co_await serve_request(s, req.base(), body); },
            boost::asio::detached);
        io.run();
        return out;
    }
};

inline Json body_json(const Response& res) {
    return Json::parse(res.body(), nullptr, false);
}

} // namespace qm::localapi::test
