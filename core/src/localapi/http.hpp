#pragma once
// The HTTP shapes every part of the local API shares: the response type, the request as a
// handler sees it, and the body source a handler reads from when it wants the body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qm::localapi {

namespace http = boost::beast::http;

using Response = http::response<http::string_body>;
using RequestHead = http::request_header<>;

// The request body limit of every handler that reads one.
inline constexpr std::size_t kBodyLimit = 65'536;

enum class BodyReadError {
    too_large,  // over the limit (declared, or found while reading)
    unreadable, // the connection broke, stalled or sent a malformed body
};

// Where a handler's body comes from: the connection, or a plain string in route tests. Nothing
// is read unless a handler asks.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual boost::asio::awaitable<Result<std::string, BodyReadError>> read_all(std::size_t limit) = 0;
};

class StringBodySource final : public BodySource {
public:
    explicit StringBodySource(std::string body = {})
        : body_(std::move(body)) {}
    boost::asio::awaitable<Result<std::string, BodyReadError>> read_all(std::size_t limit) override;

private:
    std::string body_;
};

// One request as a route handler sees it, after the guard let it through.
struct RouteRequest {
    const RequestHead& head;
    std::string_view path;          // without the query
    std::string_view query;         // after "?", empty when none
    std::optional<std::string> id;  // the percent-decoded {id} segment of the matched route
    BodySource& body;
};

Response json_response(const OrderedJson& value, http::status status = http::status::ok);
Response json_response(const Json& value, http::status status = http::status::ok);
Response text_response(std::string body, std::string_view content_type,
                       http::status status = http::status::ok);

} // namespace qm::localapi
