/*
 * Turns the raw parts of a local API request into checked values: the JSON body, the query string
 * and the {id} path segment. A body passes through read_json_text (read and size errors, blank
 * check, Content-Type), then decode_body, which hands the text and a record's RecordSpec to
 * read_record, and finally the record's from(), which takes fields by their position in that spec.
 * Query strings are split and percent-decoded by read_query_pairs before query_bool or
 * query_unsigned converts each value. The validators take decoded values and either normalise them
 * or refuse with a 4xx LocalApiError carrying a code and a message.
 */
#include "localapi/request_reading.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

#include "util/ascii.hpp"

namespace qm::localapi {

namespace {

using State = FieldValue::State;

// Shared by parse_key_id and validate_ids, so a bad path id and a bad list entry produce the same
// message.
constexpr std::string_view kInvalidId = "Id key phải là số nguyên dương.";

// Any field whose present() is false yields nullopt, so an absent field and a null field give the
// same result.
std::optional<std::int64_t> opt_i64(const FieldValue& v) {
    return v.present() ? std::optional(v.i64) : std::nullopt;
}

// Keeps the raw state rather than collapsing it like opt_i64, so validate_interval can refuse an
// absent intervalSeconds while accepting null.
IntervalField interval(const FieldValue& v) {
    return IntervalField{v.state, v.u64};
}

// Shared between the record specs below, so every body spells ids, provinceId and intervalSeconds
// the same way.
constexpr FieldSpec kIds{"ids", FieldKind::I64List, true, false};
constexpr FieldSpec kProvince{"provinceId", FieldKind::I64};
constexpr FieldSpec kInterval{"intervalSeconds", FieldKind::U64, false, true, true};

// Each from() below reads its fields by position in these arrays (f[0] is the first spec, f[1] the
// second), so reordering an array without its from() mixes fields up.
constexpr std::array kProvinceFields{kProvince};
constexpr std::array kNoteFields{FieldSpec{"note", FieldKind::String}};
constexpr std::array kAutoRotateFields{kInterval};
constexpr std::array kStartManyFields{kIds, FieldSpec{"startPort", FieldKind::U16}, kProvince};
constexpr std::array kIdsFields{kIds};
constexpr std::array kChangeManyFields{kIds, kProvince};
constexpr std::array kAutoRotateManyFields{kIds, kInterval};

// An empty body counts as blank as well, so a missing body and one holding only spaces or newlines
// are treated alike.
bool blank(std::string_view body) {
    for (char c : body)
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')) return false;
    return true;
}

// Allows only tab and printable ASCII. Any other byte makes declares_json answer false rather than
// attempt a comparison.
bool readable(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
    }
    return true;
}

bool declares_json(const RequestHead& head) {
    auto it = head.find(http::field::content_type);
    if (it == head.end()) return false;
    std::string_view value = it->value();
    if (!readable(value)) return false;
    // Parameters after ';' are dropped before comparing, so "Application/JSON; charset=utf-8" is
    // accepted.
    value = value.substr(0, value.find(';'));
    return equals_ignoring_ascii_case(trim_ascii(value), "application/json");
}

// The code point of the UTF-8 sequence at `i` (valid UTF-8 assumed: the body reader checked it),
// and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (b(0) < 0x80) return {b(0), 1};
    // Example: "é" is C3 A9; (0x03 << 6) | 0x29 gives U+00E9, with length 2.
    if (b(0) < 0xE0) return {char32_t((b(0) & 0x1F) << 6 | (b(1) & 0x3F)), 2};
    if (b(0) < 0xF0) return {char32_t((b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
    return {char32_t((b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)), 4};
}

// U+200B and U+FEFF are not in this set, so trimming keeps them.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

std::pair<std::string, std::size_t> trim_unicode_space(std::string_view note) {
    // The first pass records each scalar's byte offset and length, so trimming removes whole code
    // points and never splits a multi-byte sequence.
    std::vector<std::pair<std::size_t, std::size_t>> chars; // offset, length
    for (std::size_t i = 0; i < note.size();) {
        auto [c, n] = decode_at(note, i);
        chars.emplace_back(i, n);
        i += n;
    }
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && is_unicode_space(decode_at(note, chars[first].first).first))
        ++first;
    while (last > first && is_unicode_space(decode_at(note, chars[last - 1].first).first))
        --last;
    // An empty note, or one made only of white space, yields an empty string and a count of 0.
    if (first == last) return {std::string(), 0};
    const std::size_t begin = chars[first].first;
    const std::size_t end = chars[last - 1].first + chars[last - 1].second;
    // The count is in scalars, not bytes. Example: " Hà Nội" followed by U+3000 gives "Hà Nội" and
    // 6, which is 9 bytes; the inner space stays.
    return {std::string(note.substr(begin, end - begin)), last - first};
}


const RecordSpec& ProvinceBody::spec() {
    // A function-local static, so each spec is built once on first use and then shared by every
    // request.
    static const RecordSpec s{"ProvinceBody", kProvinceFields};
    return s;
}
ProvinceBody ProvinceBody::from(std::vector<FieldValue>& f) {
    return {opt_i64(f[0])};
}
const RecordSpec& NoteBody::spec() {
    static const RecordSpec s{"NoteBody", kNoteFields};
    return s;
}
NoteBody NoteBody::from(std::vector<FieldValue>& f) {
    // f is taken by non-const reference so that from() can move strings and lists out. The vector
    // is left holding moved-from values afterwards.
    return {f[0].present() ? std::optional(std::move(f[0].text)) : std::nullopt};
}
const RecordSpec& AutoRotateBody::spec() {
    static const RecordSpec s{"AutoRotateBody", kAutoRotateFields};
    return s;
}
AutoRotateBody AutoRotateBody::from(std::vector<FieldValue>& f) {
    return {interval(f[0])};
}
const RecordSpec& StartManyBody::spec() {
    static const RecordSpec s{"StartManyBody", kStartManyFields};
    return s;
}
StartManyBody StartManyBody::from(std::vector<FieldValue>& f) {
    return {std::move(f[0].list),
            f[1].present() ? std::optional(static_cast<std::uint16_t>(f[1].u64)) : std::nullopt,
            opt_i64(f[2])};
}
const RecordSpec& IdsBody::spec() {
    static const RecordSpec s{"IdsBody", kIdsFields};
    return s;
}
IdsBody IdsBody::from(std::vector<FieldValue>& f) {
    return {std::move(f[0].list)};
}
const RecordSpec& ChangeManyBody::spec() {
    static const RecordSpec s{"ChangeManyBody", kChangeManyFields};
    return s;
}
ChangeManyBody ChangeManyBody::from(std::vector<FieldValue>& f) {
    return {std::move(f[0].list), opt_i64(f[1])};
}
const RecordSpec& AutoRotateManyBody::spec() {
    static const RecordSpec s{"AutoRotateManyBody", kAutoRotateManyFields};
    return s;
}
AutoRotateManyBody AutoRotateManyBody::from(std::vector<FieldValue>& f) {
    return {std::move(f[0].list), interval(f[1])};
}

boost::asio::awaitable<Result<std::optional<std::string>, LocalApiError>>
read_json_text(RouteRequest& request, bool optional) {
    // The header is judged first but only acted on last. The order of refusals is therefore: read
    // errors (413 or 400), then a blank body (accepted when optional, whatever the Content-Type),
    // then 415.
    const bool json = declares_json(request.head);
    auto body = co_await request.body.read_all(kBodyLimit);
    if (!body) {
        if (body.error() == BodyReadError::too_large)
            co_return unexpected(LocalApiError::make(413, "PAYLOAD_TOO_LARGE", "Body quá lớn (tối đa 64 KB)."));
        co_return unexpected(LocalApiError::make(400, "INVALID_BODY", "Không đọc được body."));
    }
    // A whitespace-only body counts as missing, not as malformed JSON.
    if (blank(*body)) {
        if (optional) co_return std::optional<std::string>{};
        co_return unexpected(LocalApiError::make(400, "INVALID_BODY", "Thiếu body JSON."));
    }
    if (!json)
        co_return unexpected(LocalApiError::make(415, "UNSUPPORTED_MEDIA_TYPE",
                                                 "Gửi body JSON kèm header Content-Type: application/json."));
    co_return std::optional<std::string>(std::move(*body));
}

Result<std::vector<FieldValue>, LocalApiError> decode_body(std::string_view text, const RecordSpec& spec) {
    // read_record's own description of the failure is appended after the fixed prefix.
    auto fields = read_record(text, spec);
    if (!fields)
        return unexpected(LocalApiError::with_message(
            400, "INVALID_BODY", "Body JSON không hợp lệ: " + fields.error().describe()));
    return std::move(*fields);
}

boost::asio::awaitable<Result<std::optional<std::int64_t>, LocalApiError>>
read_optional_province_body(RouteRequest& request) {
    auto text = co_await read_json_text(request, true);
    if (!text) co_return unexpected(std::move(text.error()));
    // A blank body and a body whose provinceId is null or absent both end as "no province".
    if (!*text) co_return std::optional<std::int64_t>{};
    auto fields = decode_body(**text, ProvinceBody::spec());
    if (!fields) co_return unexpected(std::move(fields.error()));
    co_return ProvinceBody::from(*fields).province_id;
}

std::string percent_decode(std::string_view text, bool form) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The check i + 2 < size makes sure both hex digits exist. "%4" at the end, or "%zz",
        // falls through and is copied literally.
        if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            // Example: "%41" gives 4 * 16 + 1 = 65, which is 'A'; in form mode "a%2Fb+c" becomes
            // "a/b c".
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else if (form && c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

LocalApiError invalid_query(std::string_view detail) {
    return LocalApiError::with_message(
        400, "INVALID_QUERY",
        fmt::format("Tham số không hợp lệ: Failed to deserialize query string: {}", detail));
}

Result<std::vector<std::pair<std::string, std::string>>, LocalApiError>
read_query_pairs(std::string_view query, std::span<const std::string_view> accepted) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start < query.size()) {
        // Splitting on '&' happens before decoding, so an encoded %26 inside a value stays part of
        // that value.
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        start = end + 1;
        // Empty pieces from "a=1&&b=2" or a trailing '&' are skipped silently.
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        std::string name = percent_decode(pair.substr(0, eq), true);
        std::string value =
            eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
        bool known = false;
        for (auto a : accepted)
            known = known || a == name;
        if (!known)
            return unexpected(invalid_query(
                fmt::format("unknown field `{}`, expected {}", name, expected_names(accepted))));
        // Both the duplicate check and the name check compare decoded names, so
        // "refresh=true&%72efresh=false" is refused as a duplicate.
        for (const auto& [seen, _] : pairs)
            if (seen == name) return unexpected(invalid_query(fmt::format("duplicate field `{}`", name)));
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
}

Result<std::uint64_t, LocalApiError> query_unsigned(std::string_view value, std::uint64_t max) {
    std::string_view digits = value;
    // Only '+' is stripped. A leading '-' fails the digit check, and a lone "+" gives the
    // empty-string error.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return unexpected(invalid_query("cannot parse integer from empty string"));
    for (char c : digits)
        if (c < '0' || c > '9') return unexpected(invalid_query("invalid digit found in string"));
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Overflowing uint64 and exceeding max share one message. With max 65535, "70000" is refused.
    if (ec != std::errc() || v > max) return unexpected(invalid_query("number too large to fit in target type"));
    return v;
}

Result<bool, LocalApiError> query_bool(std::string_view value) {
    // The comparison is exact and case-sensitive: "True", "1" and "" are all refused.
    if (value == "true") return true;
    if (value == "false") return false;
    return unexpected(invalid_query("provided string was not `true` or `false`"));
}

namespace {

// Serves any query made of one boolean parameter. The requires-expression picks the refresh or the
// check member. A missing parameter leaves the default false, and since duplicates are refused the
// loop assigns at most once.
template <class Query>
Result<Query, LocalApiError> read_bool_query(std::string_view query, std::string_view name) {
    const std::array accepted{name};
    auto pairs = read_query_pairs(query, accepted);
    if (!pairs) return unexpected(std::move(pairs.error()));
    Query out;
    for (const auto& [_, value] : *pairs) {
        auto flag = query_bool(value);
        if (!flag) return unexpected(std::move(flag.error()));
        if constexpr (requires { out.refresh; }) out.refresh = *flag;
        else out.check = *flag;
    }
    return out;
}

} // namespace

Result<KeysQuery, LocalApiError> read_keys_query(std::string_view query) {
    return read_bool_query<KeysQuery>(query, "refresh");
}

Result<IpQuery, LocalApiError> read_ip_query(std::string_view query) {
    return read_bool_query<IpQuery>(query, "check");
}

Result<std::int64_t, LocalApiError> parse_key_id(std::string_view segment) {
    auto refuse = [] { return unexpected(LocalApiError::make(400, "INVALID_ID", kInvalidId)); };
    std::string_view digits = segment;
    bool negative = false;
    // "+5" is accepted as 5. The sign is noted here so that "-5" still passes the digit loop and
    // is refused as negative rather than as a non-number.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return refuse();
    for (char c : digits)
        if (c < '0' || c > '9') return refuse();
    if (negative) return refuse(); // every negative number (and -0) is below 1
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // "0" fails the value < 1 check, and "9223372036854775808" fails as out of range.
    if (ec != std::errc() || ptr != digits.data() + digits.size() || value < 1) return refuse();
    return value;
}

// Taken by value, so duplicates are removed in place. The size limit is checked before duplicates
// are dropped, so 1001 copies of one id are still refused. Example: [3, 1, 3, 2] becomes [3, 1,
// 2].
Result<std::vector<std::int64_t>, LocalApiError> validate_ids(std::vector<std::int64_t> ids) {
    if (ids.empty()) return unexpected(LocalApiError::make(400, "EMPTY_IDS", "Danh sách ids đang trống."));
    if (ids.size() > kMaxIds)
        return unexpected(LocalApiError::with_message(400, "TOO_MANY_IDS", fmt::format("Tối đa {} key mỗi lần.", kMaxIds)));
    for (auto id : ids)
        if (id < 1) return unexpected(LocalApiError::make(400, "INVALID_ID", kInvalidId));
    std::unordered_set<std::int64_t> seen;
    seen.reserve(ids.size());
    std::size_t kept = 0;
    for (auto id : ids)
        if (seen.insert(id).second) ids[kept++] = id;
    ids.resize(kept);
    return ids;
}

Result<std::optional<std::int64_t>, LocalApiError> validate_province(std::optional<std::int64_t> id) {
    // 0 is treated exactly like absent or null: no province.
    if (!id || *id == 0) return std::optional<std::int64_t>{};
    if (*id < 0)
        return unexpected(LocalApiError::make(400, "INVALID_PROVINCE", "provinceId không hợp lệ. Xem GET /v1/provinces."));
    return id;
}

Result<std::optional<std::uint64_t>, LocalApiError> validate_interval(const IntervalField& field) {
    // Absent is refused so that a caller must say explicitly whether to turn rotation off (null or
    // 0) or set a period.
    if (field.state == State::Absent)
        return unexpected(LocalApiError::make(400, "INVALID_BODY",
                                              "Thiếu intervalSeconds (số giây, hoặc 0/null để tắt tự đổi IP)."));
    if (field.state == State::Null || field.seconds == 0) return std::optional<std::uint64_t>{};
    // 86400 is accepted; 86401 is refused.
    if (field.seconds > kMaxIntervalSeconds)
        return unexpected(LocalApiError::with_message(
            400, "INVALID_INTERVAL", fmt::format("intervalSeconds tối đa {} giây (24 giờ).", kMaxIntervalSeconds)));
    return std::optional<std::uint64_t>(field.seconds);
}

} // namespace qm::localapi
