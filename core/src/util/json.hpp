#pragma once
// JSON over nlohmann-json: parsing reports failure as a value and invalid UTF-8 is replaced,
// never thrown on. `OrderedJson` keeps member order where a record's order is fixed.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qm {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Invalid UTF-8 in the input is replaced with U+FFFD before parsing.
Result<Json, Failure> parse_json(std::string_view text);
Result<OrderedJson, Failure> parse_ordered_json(std::string_view text);

// Compact output; strings holding invalid UTF-8 are written with U+FFFD.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);
std::string dump_json_pretty(const OrderedJson& value);

} // namespace qm
