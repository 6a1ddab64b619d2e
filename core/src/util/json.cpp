#include "util/json.hpp"

#include "util/utf8.hpp"

namespace qm {

namespace {

template <class J> Result<J, Failure> parse_as(std::string_view text) {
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
