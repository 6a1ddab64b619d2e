#pragma once
// One request from parsed head to response, without sockets: the guard first, then the route or
// a fallback, then the allow and security headers, HEAD, and the refusal and access log lines.
#include <boost/asio/awaitable.hpp>

#include "localapi/http.hpp"
#include "localapi/server_state.hpp"

namespace qm::localapi {

boost::asio::awaitable<Response> serve_request(const ServerState& state, const RequestHead& head,
                                               BodySource& body);

// 400 BAD_REQUEST "Yêu cầu HTTP không hợp lệ." (431 for a head over the limit), with the
// security headers: the answer to a head the parser refused.
Response bad_request_response(bool head_too_large);

} // namespace qm::localapi
