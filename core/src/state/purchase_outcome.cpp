#include "state/purchase_outcome.hpp"

#include "api/decode_response.hpp"

namespace qm {

namespace {

// The message the client gives an error status whose body said nothing: what a gateway's page
// or an empty answer leaves.
bool without_service_body(const AppError& error) {
    if (error.code) return false;
    auto bare = decode_response(http::Response{.status = *error.status});
    return !bare && bare.error().message == error.message;
}

} // namespace

bool outcome_unknown(const AppError& error) {
    if (error.kind == "network") return true;
    if (error.kind == "parse" || error.kind == "blocked") return !error.status;
    if (error.kind != "http" || !error.status) return false;
    return *error.status == 502 || *error.status == 504 || without_service_body(error);
}

bool may_have_charged(const AppError& error) {
    return outcome_unknown(error) || (error.status && *error.status >= 500 && *error.status <= 599);
}

} // namespace qm
