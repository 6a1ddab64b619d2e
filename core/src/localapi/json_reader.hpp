#pragma once
// A strict JSON reader for request bodies, decoding straight into a flat record: RFC 8259 only,
// UTF-8 checked, unknown, repeated and missing members refused at their position, integers range
// checked. Records hold scalars and id lists, so the reader never nests deeper than that and a
// deeply nested body is refused at its first unexpected bracket.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qm::localapi {

enum class FieldKind { I64, U64, U32, U16, Bool, String, I64List };

struct FieldSpec {
    std::string_view name;
    FieldKind kind;
    bool required = false; // missing: "missing field"
    bool nullable = true;  // `null` reads as Null; otherwise a type error
    bool may_trail = false; // the array form may leave it off at the end
};

struct RecordSpec {
    std::string_view name; // named in "invalid length" details
    std::span<const FieldSpec> fields;
};

struct FieldValue {
    enum class State { Absent, Null, Present };
    State state = State::Absent;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    bool boolean = false;
    std::string text;
    std::vector<std::int64_t> list;

    bool present() const { return state == State::Present; }
};

struct JsonReadError {
    std::string detail;
    std::size_t line = 1;
    std::size_t column = 0;

    // "{detail} at line {line} column {column}"
    std::string describe() const;
};

// Decodes one JSON text, an object or an array of the members in declaration order, into one
// value per field of `spec`, in declaration order.
Result<std::vector<FieldValue>, JsonReadError> read_record(std::string_view text,
                                                           const RecordSpec& spec);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_names(std::span<const std::string_view> names);

} // namespace qm::localapi
