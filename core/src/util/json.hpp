#pragma once
// JSON over nlohmann-json: parsing reports failure as a value and invalid UTF-8 is replaced,
// never thrown on. `OrderedJson` keeps member order where a record's order is fixed.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qm {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Copying, comparing and writing a value recurse once per level of nesting: deeper text than
// this is refused, so that outside input cannot exhaust the stack. No real document comes near.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Invalid UTF-8 in the input is replaced with U+FFFD before parsing. Text nested deeper than
// kMaxJsonDepth is refused like text that is not JSON.
Result<Json, Failure> parse_json(std::string_view text);
Result<OrderedJson, Failure> parse_ordered_json(std::string_view text);

// Compact output; strings holding invalid UTF-8 are written with U+FFFD.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);
std::string dump_json_pretty(const OrderedJson& value);

// An optional member as its value, or null when it is empty.
template <class T> OrderedJson or_null(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

} // namespace qm
