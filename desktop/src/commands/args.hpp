#pragma once
// Reading a command's JSON arguments strictly: no conversion between JSON types, exact number
// ranges (nlohmann would turn 2^63 negative, -5 into 4294967291 as a u32 and 5.7 into 5), and
// each failure told to the page as the bridge's invalid-arguments text.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qm::commands {

// A failure of the bridge itself (unknown command, unreadable argument, missing managed state):
// answered to the page as a plain JSON string, unlike a command's AppError object.
struct BridgeError {
    std::string text;
    friend bool operator==(const BridgeError&, const BridgeError&) = default;
};

template <class T> using ArgResult = Result<T, BridgeError>;

// The inner texts: what a value is and why it does not fit.
std::string describe_json(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

// Converters from one JSON value; the error is the inner text.
Result<std::int64_t, std::string> to_i64(const Json& value);
Result<std::uint64_t, std::string> to_u64(const Json& value);
Result<std::uint32_t, std::string> to_u32(const Json& value);
Result<std::uint16_t, std::string> to_u16(const Json& value);
Result<bool, std::string> to_bool(const Json& value);
Result<std::string, std::string> to_text(const Json& value);
Result<std::vector<std::int64_t>, std::string> to_i64_array(const Json& value);
Result<std::vector<std::string>, std::string> to_text_array(const Json& value);

class Args {
public:
    // A payload that is not a JSON object reads as one without members.
    Args(std::string_view command, const Json& payload);

    template <class T> using Convert = std::function<Result<T, std::string>(const Json&)>;

    // Absent, or null (a wrong type for a required argument), fails the call.
    template <class T>
    ArgResult<T> required(std::string_view key, const Convert<T>& convert) const {
        const Json* value = member(key);
        if (!value) return std::unexpected(invalid(key, missing(key)));
        auto converted = convert(*value);
        if (!converted) return std::unexpected(invalid(key, converted.error()));
        return std::move(*converted);
    }
    // Absent or null: none.
    template <class T>
    ArgResult<std::optional<T>> optional(std::string_view key, const Convert<T>& convert) const {
        const Json* value = member(key);
        if (!value || value->is_null()) return std::optional<T>();
        auto converted = convert(*value);
        if (!converted) return std::unexpected(invalid(key, converted.error()));
        return std::optional<T>(std::move(*converted));
    }

    ArgResult<std::int64_t> integer(std::string_view key) const {
        return required<std::int64_t>(key, to_i64);
    }
    ArgResult<std::optional<std::int64_t>> optional_integer(std::string_view key) const {
        return optional<std::int64_t>(key, to_i64);
    }
    ArgResult<bool> boolean(std::string_view key) const { return required<bool>(key, to_bool); }
    ArgResult<std::string> text(std::string_view key) const {
        return required<std::string>(key, to_text);
    }
    ArgResult<std::optional<std::string>> optional_text(std::string_view key) const {
        return optional<std::string>(key, to_text);
    }
    ArgResult<std::vector<std::int64_t>> integers(std::string_view key) const {
        return required<std::vector<std::int64_t>>(key, to_i64_array);
    }

    // "invalid args `{key}` for command `{command}`: {inner}".
    BridgeError invalid(std::string_view key, std::string_view inner) const;
    // "command {command} missing required key {key}".
    std::string missing(std::string_view key) const;

    const std::string& command() const { return command_; }

private:
    const Json* member(std::string_view key) const;

    std::string command_;
    Json payload_;
};

} // namespace qm::commands
