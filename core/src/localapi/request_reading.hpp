#pragma once
// How handlers read their input: the JSON body (required or optional), the query string and the
// {id} path segment, and the validators of id lists, provinces and auto-rotation intervals.
// Every refusal is a 400-class LocalApiError; nothing here keeps state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "localapi/http.hpp"
#include "localapi/json_reader.hpp"
#include "localapi/local_api_error.hpp"

namespace qm::localapi {

inline constexpr std::size_t kMaxIds = 1000;
inline constexpr std::uint64_t kMaxIntervalSeconds = 86'400;

// intervalSeconds: absent, null (or 0: off), or a number; absent is an error of its own.
struct IntervalField {
    FieldValue::State state = FieldValue::State::Absent;
    std::uint64_t seconds = 0;
};

struct ProvinceBody {
    std::optional<std::int64_t> province_id;
    static const RecordSpec& spec();
    static ProvinceBody from(std::vector<FieldValue>& f);
};
struct NoteBody {
    std::optional<std::string> note;
    static const RecordSpec& spec();
    static NoteBody from(std::vector<FieldValue>& f);
};
struct AutoRotateBody {
    IntervalField interval_seconds;
    static const RecordSpec& spec();
    static AutoRotateBody from(std::vector<FieldValue>& f);
};
struct StartManyBody {
    std::vector<std::int64_t> ids;
    std::optional<std::uint16_t> start_port;
    std::optional<std::int64_t> province_id;
    static const RecordSpec& spec();
    static StartManyBody from(std::vector<FieldValue>& f);
};
struct IdsBody {
    std::vector<std::int64_t> ids;
    static const RecordSpec& spec();
    static IdsBody from(std::vector<FieldValue>& f);
};
struct ChangeManyBody {
    std::vector<std::int64_t> ids;
    std::optional<std::int64_t> province_id;
    static const RecordSpec& spec();
    static ChangeManyBody from(std::vector<FieldValue>& f);
};
struct AutoRotateManyBody {
    std::vector<std::int64_t> ids;
    IntervalField interval_seconds;
    static const RecordSpec& spec();
    static AutoRotateManyBody from(std::vector<FieldValue>& f);
};

struct KeysQuery {
    bool refresh = false;
};
struct IpQuery {
    bool check = false;
};

// ---- bodies

// Reads the body and judges its Content-Type: the text of a JSON body, or nothing for a blank
// body when `optional` (then whatever its Content-Type).
boost::asio::awaitable<Result<std::optional<std::string>, LocalApiError>>
read_json_text(RouteRequest& request, bool optional);

// INVALID_BODY "Body JSON không hợp lệ: {detail} at line L column C" on failure.
Result<std::vector<FieldValue>, LocalApiError> decode_body(std::string_view text, const RecordSpec& spec);

template <class Record>
boost::asio::awaitable<Result<Record, LocalApiError>> read_json_body(RouteRequest& request) {
    auto text = co_await read_json_text(request, false);
    if (!text) co_return unexpected(std::move(text.error()));
    auto fields = decode_body(**text, Record::spec());
    if (!fields) co_return unexpected(std::move(fields.error()));
    co_return Record::from(*fields);
}

// The province of an optional ProvinceBody; a blank body gives none.
boost::asio::awaitable<Result<std::optional<std::int64_t>, LocalApiError>>
read_optional_province_body(RouteRequest& request);

// ---- query

// The decoded name and value pairs of an x-www-form-urlencoded query, each name one of
// `accepted` and none twice; INVALID_QUERY otherwise.
Result<std::vector<std::pair<std::string, std::string>>, LocalApiError>
read_query_pairs(std::string_view query, std::span<const std::string_view> accepted);
// A decimal of at most `max`, with an optional "+".
Result<std::uint64_t, LocalApiError> query_unsigned(std::string_view value, std::uint64_t max);
// "true" or "false" exactly.
Result<bool, LocalApiError> query_bool(std::string_view value);
// INVALID_QUERY "Tham số không hợp lệ: Failed to deserialize query string: {detail}"
LocalApiError invalid_query(std::string_view detail);

Result<KeysQuery, LocalApiError> read_keys_query(std::string_view query);
Result<IpQuery, LocalApiError> read_ip_query(std::string_view query);

// Undoes percent escapes (and "+" as space when `form`); a broken escape stays as written.
std::string percent_decode(std::string_view text, bool form);

// Unicode white space off both ends (of valid UTF-8), and the number of scalar values left.
std::pair<std::string, std::size_t> trim_unicode_space(std::string_view text);

// ---- path id and validators

// The {id} segment as a signed 64-bit decimal of at least 1; INVALID_ID otherwise.
Result<std::int64_t, LocalApiError> parse_key_id(std::string_view segment);
// Not empty, at most 1000 entries, every entry at least 1; repeats dropped keeping the first.
Result<std::vector<std::int64_t>, LocalApiError> validate_ids(std::vector<std::int64_t> ids);
// None for absent, null and 0; a positive id unchanged; INVALID_PROVINCE for a negative one.
Result<std::optional<std::int64_t>, LocalApiError> validate_province(std::optional<std::int64_t> id);
// Off (nothing) for null and 0; the seconds up to 86400.
Result<std::optional<std::uint64_t>, LocalApiError> validate_interval(const IntervalField& field);

} // namespace qm::localapi
