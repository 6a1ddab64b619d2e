// The single-key routes: list, get, note, start, stop, change IP, IP info, auto-rotation.
#include <fmt/format.h>

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "localapi/request_reading.hpp"
#include "localapi/routes.hpp"

namespace qm::localapi {

namespace {

// Checked against the count trim_unicode_space gives after trimming: 100 passes, 101 is refused
// with NOTE_TOO_LONG.
constexpr std::size_t kMaxNoteChars = 100;

// Shared tail of the single-key routes: a backend error becomes its own response, and a key
// becomes its full JSON record.
Response key_response(ApiResult<Key> key) {
    if (!key) return std::move(key.error()).into_response();
    return json_response(to_json(*key));
}

} // namespace

// The query is read before the backend is asked, so a bad query costs no backend call. Keys are
// written in the order the backend returns them.
awaitable<Response> list_keys(const ServerState& state, RouteRequest& request) {
    auto query = read_keys_query(request.query);
    if (!query) co_return std::move(query.error()).into_response();
    auto keys = co_await state.backend->list_keys(query->refresh);
    if (!keys) co_return std::move(keys.error()).into_response();
    OrderedJson out = OrderedJson::array();
    for (const auto& key : *keys)
        out.push_back(to_json(key));
    co_return json_response(out);
}

// The id is parsed first, so a malformed id is refused before the backend is reached.
awaitable<Response> get_key(const ServerState& state, RouteRequest& request) {
    auto id = parse_key_id(*request.id);
    if (!id) co_return std::move(id.error()).into_response();
    co_return key_response(co_await state.backend->get_key(*id));
}

// Steps run in this order: id, body, then the note itself. A body that decodes but has an absent
// or null note gets 400 INVALID_BODY.
awaitable<Response> update_key_note(const ServerState& state, RouteRequest& request) {
    auto id = parse_key_id(*request.id);
    if (!id) co_return std::move(id.error()).into_response();
    auto body = co_await read_json_body<NoteBody>(request);
    if (!body) co_return std::move(body.error()).into_response();
    if (!body->note) co_return LocalApiError::make(400, "INVALID_BODY", "Thiếu trường note.").into_response();
    // The trimmed text is both what gets stored and what gets counted, so leading and trailing
    // whitespace never counts toward the limit.
    auto [note, chars] = trim_unicode_space(*body->note);
    if (chars > kMaxNoteChars)
        co_return LocalApiError::with_message(400, "NOTE_TOO_LONG", fmt::format("Ghi chú tối đa {} ký tự.", kMaxNoteChars))
            .into_response();
    co_return key_response(co_await state.backend->set_note(*id, std::move(note)));
}

namespace {

// Start and change-IP share one validation path (id, optional province body, province check). The
// `start` flag picks only which backend call runs at the end.
awaitable<Response> with_province(const ServerState& state, RouteRequest& request, bool start) {
    auto id = parse_key_id(*request.id);
    if (!id) co_return std::move(id.error()).into_response();
    auto body = co_await read_optional_province_body(request);
    if (!body) co_return std::move(body.error()).into_response();
    auto province = validate_province(*body);
    if (!province) co_return std::move(province.error()).into_response();
    if (start) co_return key_response(co_await state.backend->start_key(*id, *province));
    co_return key_response(co_await state.backend->change_ip(*id, *province));
}

} // namespace

awaitable<Response> start_key(const ServerState& state, RouteRequest& request) {
    co_return co_await with_province(state, request, true);
}

awaitable<Response> change_key_ip(const ServerState& state, RouteRequest& request) {
    co_return co_await with_province(state, request, false);
}

awaitable<Response> stop_key(const ServerState& state, RouteRequest& request) {
    auto id = parse_key_id(*request.id);
    if (!id) co_return std::move(id.error()).into_response();
    co_return key_response(co_await state.backend->stop_key(*id));
}

awaitable<Response> get_key_ip(const ServerState& state, RouteRequest& request) {
    auto id = parse_key_id(*request.id);
    if (!id) co_return std::move(id.error()).into_response();
    auto query = read_ip_query(request.query);
    if (!query) co_return std::move(query.error()).into_response();
    // Placeholder error so that either branch can assign to `key`; one of the two calls below
    // always overwrites it.
    ApiResult<Key> key = unexpected(LocalApiError{});
    // With check set, the backend checks the IP again; otherwise the stored key is read. `checked`
    // in the reply echoes which one ran.
    if (query->check) key = co_await state.backend->check_ip(*id);
    else key = co_await state.backend->get_key(*id);
    if (!key) co_return std::move(key.error()).into_response();
    OrderedJson out = OrderedJson::object();
    // Fields that need formatting are copied from the full record so they match the key JSON
    // exactly; plain scalars are read straight from the key.
    const OrderedJson full = to_json(*key);
    out["keyId"] = key->id;
    out["running"] = key->running;
    out["upstream"] = full["upstream"];
    out["upstreamUnknown"] = key->upstream_unknown;
    out["publicIp"] = full["publicIp"];
    out["province"] = full["province"];
    out["checkingIp"] = key->checking_ip;
    out["checked"] = query->check;
    out["canChangeAt"] = full["canChangeAt"];
    out["changeWaitSeconds"] = key->change_wait_seconds;
    co_return json_response(out);
}

awaitable<Response> set_key_auto_rotate(const ServerState& state, RouteRequest& request) {
    auto id = parse_key_id(*request.id);
    if (!id) co_return std::move(id.error()).into_response();
    auto body = co_await read_json_body<AutoRotateBody>(request);
    if (!body) co_return std::move(body.error()).into_response();
    // validate_interval turns the body's value into the seconds handed to the backend, or into the
    // error returned to the caller.
    auto seconds = validate_interval(body->interval_seconds);
    if (!seconds) co_return std::move(seconds.error()).into_response();
    co_return key_response(co_await state.backend->set_auto_rotate(*id, *seconds));
}

} // namespace qm::localapi
