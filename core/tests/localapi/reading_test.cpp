/*
 * Tests the request-reading helpers without a network. Each body goes through a StringBodySource
 * and a RouteRequest built on a Beast request that holds at most a Content-Type, and the awaitable
 * readers run to completion on a private io_context. The tables pin exact error codes and
 * messages. They cover the order in which an empty, mistyped or oversized body is refused, and the
 * decoder's details with their positions. They also cover the blank-body rule for the optional
 * province, query strings, key ids taken from a path segment, and the validators for id lists,
 * provinces and auto-rotate intervals.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "localapi/request_reading.hpp"

namespace qm::localapi {
namespace {

// Drives one awaitable to completion on a private io_context: the spawned coroutine stores the
// result, and io.run() returns once nothing is left to do.
template <class T> T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
                          boost::asio::detached);
    io.run();
    return std::move(*out);
}

// Builds a request whose only header is the given Content-Type, defaulting to application/json;
// nullopt leaves the header out, and the body is served from memory.
template <class Record>
Result<Record, LocalApiError> read(std::string body, std::optional<std::string> content_type = "application/json") {
    http::request<http::empty_body> req;
    if (content_type) req.set(http::field::content_type, *content_type);
    StringBodySource source(std::move(body));
    RouteRequest request{req.base(), "/", "", std::nullopt, source};
    return run(read_json_body<Record>(request));
}

std::string error_text(const LocalApiError& e) {
    return e.code + " " + e.message;
}

TEST(ReadJsonBody, RefusesWhatIsNotAJsonBodyInTheRightOrder) {
    const struct {
        std::string body;
        std::optional<std::string> content_type;
        std::string error; // code and message
    } cases[] = {
        {"", "application/json", "INVALID_BODY Thiếu body JSON."},
        {" \r\n\t\f", std::nullopt, "INVALID_BODY Thiếu body JSON."},
        {"", "text/plain", "INVALID_BODY Thiếu body JSON."},
        {R"({"ids":[1]})", "text/plain", "UNSUPPORTED_MEDIA_TYPE Gửi body JSON kèm header Content-Type: application/json."},
        {R"({"ids":[1]})", std::nullopt, "UNSUPPORTED_MEDIA_TYPE Gửi body JSON kèm header Content-Type: application/json."},
        {R"({"ids":[1]})", "text/json", "UNSUPPORTED_MEDIA_TYPE Gửi body JSON kèm header Content-Type: application/json."},
        {R"({"ids":[1]})", "application/problem+json", "UNSUPPORTED_MEDIA_TYPE Gửi body JSON kèm header Content-Type: application/json."},
        {std::string(65537, ' '), "text/plain", "PAYLOAD_TOO_LARGE Body quá lớn (tối đa 64 KB)."},
    };
    // The cases fix the order of checks. Size comes first: 65537 spaces with text/plain are too
    // large, not missing or of the wrong type. Emptiness comes next, where whitespace including
    // form feed counts as empty under any type. The media type comes last.
    for (const auto& c : cases) {
        auto r = read<IdsBody>(c.body, c.content_type);
        ASSERT_FALSE(r) << c.body.substr(0, 20);
        EXPECT_EQ(error_text(r.error()), c.error);
    }
    // The media type is matched case-insensitively after trimming spaces, and anything after a
    // semicolon is ignored; look-alikes such as text/json or a +json suffix are refused above.
    for (std::string type : {"application/json; charset=utf-8", "APPLICATION/JSON", " application/json ;x"})
        EXPECT_TRUE(read<IdsBody>(R"({"ids":[1]})", type)) << type;
    // Exactly the limit is read.
    std::string big = R"({"ids":[1]})";
    // 65536 bytes in all are accepted while 65537 were refused, so the 64 KB limit is inclusive.
    big.resize(65536, ' ');
    EXPECT_TRUE(read<IdsBody>(big));
}

TEST(ReadJsonBody, DetailsNameTheProblemAndItsPosition) {
    const std::string prefix = "Body JSON không hợp lệ: ";
    const struct {
        std::string body;
        std::string detail;
    } start_many[] = {
        {R"({"ids":[1],"foo":2})", "unknown field `foo`, expected one of `ids`, `startPort`, `provinceId` at line 1 column 16"},
        {R"({"ids":[1],"ids":[2]})", "duplicate field `ids` at line 1 column 16"},
        {R"({"startPort":70000,"ids":[1]})", "invalid value: integer `70000`, expected u16 at line 1 column 18"},
        {R"({"startPort":-1,"ids":[1]})", "invalid value: integer `-1`, expected u16 at line 1 column 15"},
        {R"({"ids":null})", "invalid type: null, expected a sequence at line 1 column 11"},
        {R"({"ids":["1"]})", R"(invalid type: string "1", expected i64 at line 1 column 11)"},
        {R"({"ids":[1.0]})", "invalid type: floating point `1.0`, expected i64 at line 1 column 11"},
        {R"({"ids":[99999999999999999999]})", "invalid value: integer `99999999999999999999`, expected i64 at line 1 column 28"},
        {R"({"ids":[1],"provinceId":"2"})", R"(invalid type: string "2", expected i64 at line 1 column 27)"},
        {"{\"ids\":[1],\n\"x\":1}", "unknown field `x`, expected one of `ids`, `startPort`, `provinceId` at line 2 column 3"},
        {R"({"ids":[1])", "EOF while parsing an object at line 1 column 10"},
        {R"({"ids":[1],})", "trailing comma at line 1 column 12"},
        {R"({"ids":[1] "x":1})", "expected `,` or `}` at line 1 column 12"},
        {R"({ids:[1]})", "key must be a string at line 1 column 2"},
        {R"({"ids":[1]} x)", "trailing characters at line 1 column 13"},
        {R"({"ids":[1]}{})", "trailing characters at line 1 column 12"},
        {R"(/*c*/{"ids":[1]})", "expected value at line 1 column 1"},
        {R"({"ids":[[1]]})", "invalid type: sequence, expected i64 at line 1 column 9"},
        {"[[1]]", "invalid length 1, expected struct StartManyBody with 3 elements at line 1 column 5"},
        {"{\"ids\":[1],\"\xff\":1}", "invalid unicode code point at line 1 column 13"},
        {R"({"ids":[1],"\ud800":1})", "lone leading surrogate in hex escape at line 1 column 18"},
        {R"({"ids":[1],"\udc00":1})", "lone trailing surrogate in hex escape at line 1 column 18"},
        {"5", "invalid type: integer `5`, expected struct StartManyBody at line 1 column 1"},
        {"null", "invalid type: null, expected struct StartManyBody at line 1 column 4"},
    };
    for (const auto& c : start_many) {
        auto r = read<StartManyBody>(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().code, "INVALID_BODY") << c.body;
        EXPECT_EQ(r.error().message, prefix + c.detail) << c.body;
    }
    // With one allowed field the detail names just that field, with two it joins them with "or",
    // and with three it says "one of".
    auto stop = read<IdsBody>(R"({"provinceId":1})");
    EXPECT_EQ(stop.error().message, prefix + "unknown field `provinceId`, expected `ids` at line 1 column 13");
    stop = read<IdsBody>("{}");
    // A missing field is reported at the closing brace, here column 2.
    EXPECT_EQ(stop.error().message, prefix + "missing field `ids` at line 1 column 2");
    auto change = read<ChangeManyBody>(R"({"x":1})");
    EXPECT_EQ(change.error().message, prefix + "unknown field `x`, expected `ids` or `provinceId` at line 1 column 4");
    auto rotate = read<AutoRotateBody>(R"({"intervalSeconds":-5})");
    // A negative interval fails u64 decoding before any interval validator sees it.
    EXPECT_EQ(rotate.error().message, prefix + "invalid value: integer `-5`, expected u64 at line 1 column 21");
}

TEST(ReadJsonBody, DecodesObjectsAndTheArrayForm) {
    // Members may come in any order with surrounding whitespace, and a null provinceId decodes to
    // an empty optional.
    auto start = read<StartManyBody>(R"( {"provinceId":null,"ids":[5,6],"startPort":21001} )");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->ids, (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(start->start_port, 21001);
    EXPECT_FALSE(start->province_id);
    // The array form is positional: [[5,6]] fills ids and [300] fills intervalSeconds.
    auto ids = read<IdsBody>("[[5,6]]");
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->ids, (std::vector<std::int64_t>{5, 6}));
    auto rotate = read<AutoRotateBody>("[300]");
    ASSERT_TRUE(rotate);
    EXPECT_EQ(rotate->interval_seconds.seconds, 300u);
    // An empty array leaves intervalSeconds Absent, as does a missing trailing element of the
    // many-keys form. StartManyBody's array form, by contrast, was refused as too short for [[1]]
    // above.
    auto empty = read<AutoRotateBody>("[]");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->interval_seconds.state, FieldValue::State::Absent);
    auto many = read<AutoRotateManyBody>("[[1]]");
    ASSERT_TRUE(many);
    EXPECT_EQ(many->interval_seconds.state, FieldValue::State::Absent);
    // Escapes are decoded, including a surrogate pair into a single four-byte character.
    auto note = read<NoteBody>(R"({"note":"Ghi ch\u00fa \ud83d\ude00 \"x\""})");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->note, "Ghi chú 😀 \"x\"");
    auto null_note = read<NoteBody>(R"({"note":null})");
    ASSERT_TRUE(null_note);
    EXPECT_FALSE(null_note->note);
    // The u64 maximum is accepted, and one more than it is refused.
    auto big = read<AutoRotateBody>(R"({"intervalSeconds":18446744073709551615})");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->interval_seconds.seconds, UINT64_MAX);
    EXPECT_FALSE(read<AutoRotateBody>(R"({"intervalSeconds":18446744073709551616})"));
}

TEST(ReadOptionalProvinceBody, BlankMeansNoProvince) {
    const struct {
        std::string body;
        std::optional<std::string> type;
        bool ok;
        std::optional<std::int64_t> province;
    } cases[] = {
        {"", std::nullopt, true, std::nullopt},
        {"  \n", "text/plain", true, std::nullopt},
        {"{}", "application/json", true, std::nullopt},
        {R"({"provinceId":null})", "application/json", true, std::nullopt},
        {R"({"provinceId":3})", "application/json", true, 3},
        {"null", "application/json", false, std::nullopt},
        {R"({"provinceId":3})", "text/plain", false, std::nullopt},
    };
    // Unlike read_json_body, a blank body here is not an error: under any Content-Type, or none,
    // it means no province. A non-blank body still needs application/json, and the literal null is
    // refused rather than read as no province.
    for (const auto& c : cases) {
        http::request<http::empty_body> req;
        if (c.type) req.set(http::field::content_type, *c.type);
        StringBodySource source(c.body);
        RouteRequest request{req.base(), "/", "", std::nullopt, source};
        auto r = run(read_optional_province_body(request));
        EXPECT_EQ(r.has_value(), c.ok) << c.body;
        if (r) {
            EXPECT_EQ(*r, c.province) << c.body;
        }
    }
}

TEST(ReadQuery, BooleansAndUnknownOrRepeatedNames) {
    const std::string prefix = "Tham số không hợp lệ: Failed to deserialize query string: ";
    const struct {
        std::string query;
        std::optional<bool> refresh; // nothing: refused
        std::string detail;
    } cases[] = {
        {"", false, ""},
        {"refresh=true", true, ""},
        {"refresh=false", false, ""},
        {"refresh=tru%65", true, ""},
        {"&refresh=true&", true, ""},
        {"refresh=1", std::nullopt, "provided string was not `true` or `false`"},
        {"refresh=TRUE", std::nullopt, "provided string was not `true` or `false`"},
        {"refresh", std::nullopt, "provided string was not `true` or `false`"},
        {"refresh=", std::nullopt, "provided string was not `true` or `false`"},
        {"refresh=true&refresh=false", std::nullopt, "duplicate field `refresh`"},
        {"x=1", std::nullopt, "unknown field `x`, expected `refresh`"},
        {"a+b=1", std::nullopt, "unknown field `a b`, expected `refresh`"},
    };
    // A value must be exactly lowercase true or false after percent-decoding, so tru%65 is true
    // while TRUE, 1, a bare name and an empty value are refused. Empty pairs from stray ampersands
    // are skipped, a + in a name becomes a space, a repeated name is refused, and an empty query
    // gives false.
    for (const auto& c : cases) {
        auto r = read_keys_query(c.query);
        if (c.refresh) {
            ASSERT_TRUE(r) << c.query;
            EXPECT_EQ(r->refresh, *c.refresh);
        } else {
            ASSERT_FALSE(r) << c.query;
            EXPECT_EQ(r.error().code, "INVALID_QUERY");
            EXPECT_EQ(r.error().message, prefix + c.detail);
        }
    }
    // The IP query has its own single allowed name, check.
    EXPECT_EQ(read_ip_query("nope=1").error().message, prefix + "unknown field `nope`, expected `check`");
    EXPECT_TRUE(read_ip_query("check=true")->check);
}

TEST(ParseKeyId, AcceptsSignedDecimalsOfAtLeastOne) {
    const struct {
        std::string segment;
        std::optional<std::int64_t> id;
    } cases[] = {
        {"12", 12}, {"+12", 12}, {"0012", 12}, {"+7", 7}, {"007", 7}, {"9223372036854775807", INT64_MAX},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"-3", std::nullopt}, {"-0", std::nullopt},
        {"0", std::nullopt}, {"1.0", std::nullopt}, {" 1", std::nullopt}, {"1a", std::nullopt}, {"abc", std::nullopt},
        {"9223372036854775808", std::nullopt}, {"12345678901234567890", std::nullopt},
    };
    // A key id is a decimal with an optional plus sign and any leading zeros, from 1 to INT64_MAX.
    // Zero in any spelling, a minus sign, spaces, fractions and overflow all give the same
    // INVALID_ID message.
    for (const auto& c : cases) {
        auto r = parse_key_id(c.segment);
        if (c.id) {
            ASSERT_TRUE(r) << c.segment;
            EXPECT_EQ(*r, *c.id);
        } else {
            ASSERT_FALSE(r) << c.segment;
            EXPECT_EQ(error_text(r.error()), "INVALID_ID Id key phải là số nguyên dương.");
        }
    }
}

TEST(Validators, IdsProvincesAndIntervals) {
    // An id list must hold 1 to 1000 ids and no zero; duplicates are dropped keeping first
    // occurrences, so {7,3,7,5,3} becomes {7,3,5}.
    EXPECT_EQ(error_text(validate_ids({}).error()), "EMPTY_IDS Danh sách ids đang trống.");
    EXPECT_EQ(error_text(validate_ids(std::vector<std::int64_t>(1001, 5)).error()), "TOO_MANY_IDS Tối đa 1000 key mỗi lần.");
    EXPECT_TRUE(validate_ids(std::vector<std::int64_t>(1000, 5)));
    EXPECT_EQ(validate_ids({4, 0}).error().code, "INVALID_ID");
    EXPECT_EQ(*validate_ids({9, 9, 2, 9}), (std::vector<std::int64_t>{9, 2}));
    EXPECT_EQ(*validate_ids({7, 3, 7, 5, 3}), (std::vector<std::int64_t>{7, 3, 5}));

    // No province and 0 both mean none; a negative id is refused.
    EXPECT_EQ(*validate_province(std::nullopt), std::nullopt);
    EXPECT_EQ(*validate_province(0), std::nullopt);
    EXPECT_EQ(*validate_province(4), 4);
    EXPECT_EQ(error_text(validate_province(-1).error()), "INVALID_PROVINCE provinceId không hợp lệ. Xem GET /v1/provinces.");

    using State = FieldValue::State;
    // An absent interval is an error, while null and 0 both turn auto-rotate off; 86400 seconds is
    // the inclusive maximum.
    EXPECT_EQ(error_text(validate_interval({State::Absent, 0}).error()),
              "INVALID_BODY Thiếu intervalSeconds (số giây, hoặc 0/null để tắt tự đổi IP).");
    EXPECT_EQ(*validate_interval({State::Null, 0}), std::nullopt);
    EXPECT_EQ(*validate_interval({State::Present, 0}), std::nullopt);
    EXPECT_EQ(*validate_interval({State::Present, 10}), 10u);
    EXPECT_EQ(*validate_interval({State::Present, 86400}), 86400u);
    EXPECT_EQ(error_text(validate_interval({State::Present, 86401}).error()),
              "INVALID_INTERVAL intervalSeconds tối đa 86400 giây (24 giờ).");
}

} // namespace
} // namespace qm::localapi
