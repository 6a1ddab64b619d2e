#include "util/json.hpp"

#include "util/utf8.hpp"

namespace qm {

namespace {

// Arrays and objects open more than `limit` deep, counted outside strings. Brackets that do not
// pair up are left to the parser to refuse.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

template <class J> Result<J, Failure> parse_as(std::string_view text) {
    // nlohmann ends the text at a NUL byte and would take what came before for the whole.
    if (text.find('\0') != std::string_view::npos) return fail("invalid JSON: a NUL byte");
    if (nested_deeper_than(text, kMaxJsonDepth))
        return fail("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    const std::string valid = utf8_lossy(text);
    J value = J::parse(valid, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("invalid JSON");
    return value;
}

} // namespace

Result<Json, Failure> parse_json(std::string_view text) {
    return parse_as<Json>(text);
}

Result<OrderedJson, Failure> parse_ordered_json(std::string_view text) {
    return parse_as<OrderedJson>(text);
}

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_json_pretty(const OrderedJson& value) {
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

} // namespace qm
