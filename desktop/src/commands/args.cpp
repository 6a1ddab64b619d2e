/*
 * Converts the JSON payload of a bridge command into typed values and builds the texts that report
 * a bad or missing argument. The to_* converters check a value's JSON kind and range, failing with
 * an "invalid type" text when the kind is wrong and an "invalid value" text when an integer is out
 * of range. Args keeps the command name and the payload so its member lookup and error builders
 * can name both.
 */
#include "commands/args.hpp"

#include <fmt/format.h>
#include <limits>

namespace qm::commands {
namespace {

// Only a value stored as unsigned can succeed; a signed-stored integer, as a negative number is,
// fails as an invalid value, anything else as an invalid type. For T = uint16_t, 70000 exceeds
// 65535 and fails as an invalid value.
template <class T> Result<T, std::string> to_unsigned(const Json& value, std::string_view name) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
        return std::unexpected(invalid_value(value, name));
    }
    if (value.is_number_integer()) return std::unexpected(invalid_value(value, name));
    return std::unexpected(invalid_type(value, name));
}

} // namespace

// Renders a value for error texts: booleans and numbers with their value in backticks, strings in
// their quoted JSON form, containers by kind only. Example: the string ab becomes string "ab", and
// 5 becomes integer `5`.
std::string describe_json(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
        // dump gives JSON's own spelling of the number.
        return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
        return fmt::format("string {}", value.dump());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json(value), expected);
}

Result<std::int64_t, std::string> to_i64(const Json& value) {
    // Signed-stored integers pass as they are; unsigned ones only up to INT64_MAX, so 2^63 fails
    // as an invalid value while 3.5 or "7" fail as an invalid type.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(n);
        return std::unexpected(invalid_value(value, "i64"));
    }
    return std::unexpected(invalid_type(value, "i64"));
}

Result<std::uint64_t, std::string> to_u64(const Json& value) {
    return to_unsigned<std::uint64_t>(value, "u64");
}
Result<std::uint32_t, std::string> to_u32(const Json& value) {
    return to_unsigned<std::uint32_t>(value, "u32");
}
Result<std::uint16_t, std::string> to_u16(const Json& value) {
    return to_unsigned<std::uint16_t>(value, "u16");
}

Result<bool, std::string> to_bool(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    return std::unexpected(invalid_type(value, "a boolean"));
}

Result<std::string, std::string> to_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::unexpected(invalid_type(value, "a string"));
}

// Stops at the first bad element and returns only that element's error, without its position; an
// empty array gives an empty vector.
Result<std::vector<std::int64_t>, std::string> to_i64_array(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::int64_t> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto n = to_i64(element);
        if (!n) return std::unexpected(n.error());
        out.push_back(*n);
    }
    return out;
}

// Same rule as the integer list: the first non-string element ends the conversion with its error.
Result<std::vector<std::string>, std::string> to_text_array(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto text = to_text(element);
        if (!text) return std::unexpected(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

// A payload that is not an object is taken as an empty object, so every key then reads as absent.
Args::Args(std::string_view command, const Json& payload)
    : command_(command)
    , payload_(payload.is_object() ? payload : Json::object()) {}

// nullptr only for an absent key; a key present with a null value gives a pointer to that null.
const Json* Args::member(std::string_view key) const {
    auto it = payload_.find(key);
    return it == payload_.end() ? nullptr : &*it;
}

// Example: key page with inner text invalid type: null, expected u32 for command x gives invalid
// args `page` for command `x`: invalid type: null, expected u32.
BridgeError Args::invalid(std::string_view key, std::string_view inner) const {
    return {fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner)};
}

// Unlike invalid, names the command and key without backticks and returns plain text, not a
// BridgeError.
std::string Args::missing(std::string_view key) const {
    return fmt::format("command {} missing required key {}", command_, key);
}

} // namespace qm::commands
