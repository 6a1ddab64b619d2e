#include "localapi/http.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::localapi {

boost::asio::awaitable<Result<std::string, BodyReadError>> StringBodySource::read_all(std::size_t limit) {
    if (body_.size() > limit) co_return unexpected(BodyReadError::too_large);
    co_return std::move(body_);
}

Response text_response(std::string body, std::string_view content_type, http::status status) {
    Response res{status, 11};
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response json_response(const OrderedJson& value, http::status status) {
    return text_response(dump_json(value), "application/json", status);
}

Response json_response(const Json& value, http::status status) {
    return text_response(dump_json(value), "application/json", status);
}

} // namespace qm::localapi
