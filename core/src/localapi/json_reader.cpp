/*
 * Reads a JSON text into a flat list of field values described by a RecordSpec. The input may be
 * an object keyed by field name or an array giving the fields in order. read_record builds a
 * Reader over the text and calls record, which passes control to object or array; those call value
 * for each field. value handles nulls, integers with range checks, booleans, strings and lists of
 * i64. Helpers signal failure by returning false after storing a JsonReadError in error_, and
 * record returns that error with its line and column.
 */
#include "localapi/json_reader.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace qm::localapi {

std::string JsonReadError::describe() const {
    return fmt::format("{} at line {} column {}", detail, line, column);
}

// Joins names in backquotes. One name gives "`a`", two give "`a` or `b`", and three or more give
// "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() >= 3) out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " or " : ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

namespace {

// The noun used after "expected" in type errors; the integer kinds use their type names.
std::string_view expected_type(FieldKind kind) {
    switch (kind) {
    case FieldKind::I64: return "i64";
    case FieldKind::U64: return "u64";
    case FieldKind::U32: return "u32";
    case FieldKind::U16: return "u16";
    case FieldKind::Bool: return "a boolean";
    case FieldKind::String: return "a string";
    case FieldKind::I64List: return "a sequence";
    }
    return "a value";
}

class Reader {
public:
    explicit Reader(std::string_view text)
        : t_(text) {}

    // Returns one FieldValue per spec field, in spec order, whichever form the input used. A field
    // the input never gives keeps a default-constructed FieldValue.
    Result<std::vector<FieldValue>, JsonReadError> record(const RecordSpec& spec) {
        std::vector<FieldValue> values(spec.fields.size());
        skip_ws();
        if (at_end()) return fail(p_, "EOF while parsing a value");
        bool ok = false;
        if (peek() == '{') {
            ok = object(spec, values);
        } else if (peek() == '[') {
            ok = array(spec, values);
        } else {
            // A top-level scalar is still parsed so the message can name it. For example, 42 gives
            // "invalid type: integer `42`, expected struct" followed by the spec's name.
            auto found = describe_scalar();
            if (!found) return unexpected(*error_);
            return fail(p_, fmt::format("invalid type: {}, expected struct {}", *found, spec.name));
        }
        if (!ok) return unexpected(*error_);
        skip_ws();
        // p_ + 1 puts the reported column just past the first stray byte.
        if (!at_end()) return fail(p_ + 1, "trailing characters");
        return values;
    }

private:
    // ---- low level

    bool at_end() const { return p_ >= t_.size(); }
    char peek() const { return t_[p_]; }
    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++p_;
    }

    // Position `pos` is just after the offending text; the column counts the bytes of its line
    // before it.
    unexpected<JsonReadError> fail(std::size_t pos, std::string detail) {
        // Clamped so that a position one past the end still gives a valid line and column.
        if (pos > t_.size()) pos = t_.size();
        JsonReadError e;
        e.detail = std::move(detail);
        std::size_t line_start = 0;
        // Adds one to the line count for each newline before pos. For "{\n  x" with pos 5, the
        // newline at index 1 sets line_start to 2, so the column is 5 - 2 = 3.
        for (std::size_t i = 0; i < pos; ++i) {
            if (t_[i] == '\n') {
                ++e.line;
                line_start = i + 1;
            }
        }
        e.column = pos - line_start;
        error_ = e;
        return unexpected(std::move(e));
    }
    // Lets a bool-returning helper record an error and return false in one statement.
    bool set_error(std::size_t pos, std::string detail) {
        (void)fail(pos, std::move(detail));
        return false;
    }

    // ---- scalars

    // A string at p_ ('"'); leaves p_ after the closing quote.
    std::optional<std::string> string() {
        // Steps over the opening quote.
        ++p_;
        std::string out;
        for (;;) {
            if (at_end()) {
                set_error(p_, "EOF while parsing a string");
                return std::nullopt;
            }
            const auto c = static_cast<unsigned char>(t_[p_]);
            if (c == '"') {
                ++p_;
                return out;
            }
            // Raw control bytes are not allowed inside a JSON string; they must be written as
            // escapes.
            if (c < 0x20) {
                set_error(p_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
                return std::nullopt;
            }
            if (c == '\\') {
                if (!escape(out)) return std::nullopt;
                continue;
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++p_;
                continue;
            }
            // Non-ASCII bytes are copied through only as complete, valid UTF-8 sequences.
            const std::size_t n = utf8_sequence_length(p_);
            if (n == 0) {
                set_error(p_ + 1, "invalid unicode code point");
                return std::nullopt;
            }
            out.append(t_.substr(p_, n));
            p_ += n;
        }
    }

    // The length of the valid UTF-8 sequence at `pos`, or 0 (overlong forms, surrogates and
    // values above U+10FFFF are invalid).
    std::size_t utf8_sequence_length(std::size_t pos) const {
        // Returns -1 past the end of the text, so a truncated sequence fails the continuation
        // checks.
        auto byte = [&](std::size_t i) -> int {
            return pos + i < t_.size() ? static_cast<unsigned char>(t_[pos + i]) : -1;
        };
        const int b0 = byte(0);
        auto cont = [&](std::size_t i) { const int b = byte(i); return b >= 0x80 && b <= 0xBF; };
        // Lead bytes C0 and C1 are excluded because they could only start overlong two-byte forms.
        if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
        if (b0 >= 0xE0 && b0 <= 0xEF) {
            const int b1 = byte(1);
            // After E0 the second byte must be at least A0, or the form is overlong. After ED it
            // must be at most 9F, or the sequence would encode a surrogate from U+D800 to U+DFFF.
            const int lo = b0 == 0xE0 ? 0xA0 : 0x80;
            const int hi = b0 == 0xED ? 0x9F : 0xBF;
            return (b1 >= lo && b1 <= hi && cont(2)) ? 3 : 0;
        }
        if (b0 >= 0xF0 && b0 <= 0xF4) {
            const int b1 = byte(1);
            // After F0 the second byte must be at least 90, or the form is overlong. After F4 it
            // must be at most 8F, or the value exceeds U+10FFFF. Lead bytes F5 and above never
            // start a sequence.
            const int lo = b0 == 0xF0 ? 0x90 : 0x80;
            const int hi = b0 == 0xF4 ? 0x8F : 0xBF;
            return (b1 >= lo && b1 <= hi && cont(2) && cont(3)) ? 4 : 0;
        }
        return 0;
    }

    // Reads exactly four hex digits of either case at p_, giving a value from 0 to 0xFFFF.
    std::optional<unsigned> hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) {
                set_error(p_, "EOF while parsing a string");
                return std::nullopt;
            }
            const char c = peek();
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else {
                set_error(p_ + 1, "invalid escape");
                return std::nullopt;
            }
            v = v * 16 + d;
            ++p_;
        }
        return v;
    }

    // Encodes a code point as 1 to 4 UTF-8 bytes; for example, U+00E9 becomes C3 A9.
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Called with p_ on the backslash. On success p_ is past the whole escape, including both
    // halves of a surrogate pair.
    bool escape(std::string& out) {
        ++p_; // the backslash
        if (at_end()) return set_error(p_, "EOF while parsing a string");
        const char c = peek();
        ++p_;
        switch (c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': break;
        default: return set_error(p_, "invalid escape");
        }
        auto first = hex4();
        if (!first) return false;
        unsigned cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error(p_, "lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (t_.substr(p_, 2) != "\\u") return set_error(p_, "lone leading surrogate in hex escape");
            p_ += 2;
            auto second = hex4();
            if (!second) return false;
            if (*second < 0xDC00 || *second > 0xDFFF)
                return set_error(p_, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    // The number's raw text, and whether it had neither a fraction nor an exponent.
    struct Number {
        std::string_view text;
        bool integer = true;
    };

    // A number at p_ by the RFC 8259 grammar; leaves p_ after it.
    std::optional<Number> number() {
        const std::size_t start = p_;
        bool integer = true;
        if (peek() == '-') ++p_;
        auto digits = [&] {
            std::size_t n = 0;
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                ++p_;
                ++n;
            }
            return n;
        };
        if (at_end()) {
            set_error(p_, "EOF while parsing a value");
            return std::nullopt;
        }
        // A leading zero stands alone, so in "012" only "0" is taken and the following '1' is left
        // for the caller to reject.
        if (peek() == '0') {
            ++p_;
        } else if (digits() == 0) {
            set_error(p_ + 1, "invalid number");
            return std::nullopt;
        }
        if (!at_end() && peek() == '.') {
            integer = false;
            ++p_;
            if (digits() == 0) {
                // The error position is at the end when the input ran out, and otherwise just past
                // the bad byte.
                set_error(p_ + (at_end() ? 0 : 1), at_end() ? "EOF while parsing a value" : "invalid number");
                return std::nullopt;
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integer = false;
            ++p_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++p_;
            if (digits() == 0) {
                set_error(p_ + (at_end() ? 0 : 1), at_end() ? "EOF while parsing a value" : "invalid number");
                return std::nullopt;
            }
        }
        return Number{t_.substr(start, p_ - start), integer};
    }

    // Matches the exact bytes of word at p_. "nul" at the end of the text reports EOF, and "nil"
    // reports expected ident.
    bool literal(std::string_view word) {
        for (char c : word) {
            if (at_end()) return set_error(p_, "EOF while parsing a value");
            if (peek() != c) return set_error(p_ + 1, "expected ident");
            ++p_;
        }
        return true;
    }

    // What the value at p_ is, for a type error; leaves p_ after a scalar, just after the
    // bracket of a map or sequence. Nothing on a syntax error.
    std::optional<std::string> describe_scalar() {
        // Used only to build error messages, so it parses a scalar fully in order to quote it. A
        // string is quoted after its escapes are decoded.
        const char c = peek();
        if (c == '{') {
            ++p_;
            return "map";
        }
        if (c == '[') {
            ++p_;
            return "sequence";
        }
        if (c == '"') {
            auto s = string();
            if (!s) return std::nullopt;
            return fmt::format("string \"{}\"", *s);
        }
        if (c == 'n') {
            if (!literal("null")) return std::nullopt;
            return "null";
        }
        if (c == 't') {
            if (!literal("true")) return std::nullopt;
            return "boolean `true`";
        }
        if (c == 'f') {
            if (!literal("false")) return std::nullopt;
            return "boolean `false`";
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            auto n = number();
            if (!n) return std::nullopt;
            return fmt::format("{} `{}`", n->integer ? "integer" : "floating point", n->text);
        }
        set_error(p_ + 1, "expected value");
        return std::nullopt;
    }

    bool type_error(const FieldSpec& field) {
        auto found = describe_scalar();
        if (!found) return false;
        // The position is after the found scalar, or just past the bracket when a map or sequence
        // was found instead.
        return set_error(p_, fmt::format("invalid type: {}, expected {}", *found, expected_type(field.kind)));
    }

    // The number's form is checked first, so 1.0 or 1e3 is a type error even for an i64 field.
    bool integer(FieldKind kind, FieldValue& out) {
        const std::size_t start = p_;
        auto n = number();
        if (!n) return false;
        const std::string_view expected = expected_type(kind);
        if (!n->integer)
            return set_error(p_, fmt::format("invalid type: floating point `{}`, expected {}", n->text, expected));
        auto out_of_range = [&] {
            return set_error(p_, fmt::format("invalid value: integer `{}`, expected {}", n->text, expected));
        };
        const char* first = t_.data() + start;
        const char* last = t_.data() + p_;
        if (kind == FieldKind::I64) {
            std::int64_t v = 0;
            // from_chars refuses values outside int64_t, and that is reported as an invalid value.
            auto [ptr, ec] = std::from_chars(first, last, v);
            if (ec != std::errc() || ptr != last) return out_of_range();
            out.i64 = v;
        } else {
            // A minus sign is refused at once for the unsigned kinds, so even -0 is out of range.
            if (*first == '-') return out_of_range();
            std::uint64_t v = 0;
            auto [ptr, ec] = std::from_chars(first, last, v);
            if (ec != std::errc() || ptr != last) return out_of_range();
            // The narrower kinds are range-checked against the parsed 64-bit value. 70000 in a U16
            // field fails here with "invalid value: integer `70000`, expected u16".
            const std::uint64_t max = kind == FieldKind::U16   ? 65535u
                                      : kind == FieldKind::U32 ? 4294967295u
                                                               : UINT64_MAX;
            if (v > max) return out_of_range();
            out.u64 = v;
        }
        return true;
    }

    // Parses a list of i64 values by reusing value with an unnamed I64 element spec. An empty []
    // and whitespace are accepted, but a trailing comma is not.
    bool id_list(FieldValue& out) {
        ++p_; // '['
        skip_ws();
        if (!at_end() && peek() == ']') {
            ++p_;
            return true;
        }
        static constexpr FieldSpec element{"", FieldKind::I64, false, false};
        for (;;) {
            skip_ws();
            if (at_end()) return set_error(p_, "EOF while parsing a list");
            FieldValue v;
            if (!value(element, v)) return false;
            // Only the element's i64 is kept; its state is dropped.
            out.list.push_back(v.i64);
            skip_ws();
            if (at_end()) return set_error(p_, "EOF while parsing a list");
            if (peek() == ']') {
                ++p_;
                return true;
            }
            if (peek() != ',') return set_error(p_ + 1, "expected `,` or `]`");
            ++p_;
            skip_ws();
            if (!at_end() && peek() == ']') return set_error(p_ + 1, "trailing comma");
        }
    }

    // The value of one field at p_ (whitespace skipped).
    bool value(const FieldSpec& field, FieldValue& out) {
        if (at_end()) return set_error(p_, "EOF while parsing a value");
        const char c = peek();
        // null is accepted ahead of the kind check only for nullable fields. Elsewhere it reaches
        // the kind's type error, for example "invalid type: null, expected a string".
        if (c == 'n' && field.nullable) {
            if (!literal("null")) return false;
            out.state = FieldValue::State::Null;
            return true;
        }
        switch (field.kind) {
        case FieldKind::I64:
        case FieldKind::U64:
        case FieldKind::U32:
        case FieldKind::U16:
            if (c != '-' && !(c >= '0' && c <= '9')) return type_error(field);
            if (!integer(field.kind, out)) return false;
            break;
        case FieldKind::Bool:
            if (c == 't') {
                if (!literal("true")) return false;
                out.boolean = true;
            } else if (c == 'f') {
                if (!literal("false")) return false;
                out.boolean = false;
            } else {
                return type_error(field);
            }
            break;
        case FieldKind::String: {
            if (c != '"') return type_error(field);
            auto s = string();
            if (!s) return false;
            out.text = std::move(*s);
            break;
        }
        case FieldKind::I64List:
            if (c != '[') return type_error(field);
            if (!id_list(out)) return false;
            break;
        }
        // Present is set after every successful non-null value.
        out.state = FieldValue::State::Present;
        return true;
    }

    // The spec's field names in spec order, for the unknown-field message.
    std::string accepted(const RecordSpec& spec) const {
        std::vector<std::string_view> names;
        for (const auto& f : spec.fields)
            names.push_back(f.name);
        return expected_names(names);
    }

    bool object(const RecordSpec& spec, std::vector<FieldValue>& values) {
        ++p_; // '{'
        std::vector<bool> seen(spec.fields.size(), false);
        skip_ws();
        if (at_end()) return set_error(p_, "EOF while parsing an object");
        if (peek() != '}') {
            for (;;) {
                skip_ws();
                if (at_end()) return set_error(p_, "EOF while parsing an object");
                // A '}' where a key should be means the previous ',' had nothing after it. The
                // first pass cannot see '}', because the empty object is handled before the loop.
                if (peek() != '"') return set_error(p_ + 1, peek() == '}' ? "trailing comma" : "key must be a string");
                auto name = string();
                if (!name) return false;
                std::size_t index = spec.fields.size();
                // Linear search by exact, case-sensitive name.
                for (std::size_t i = 0; i < spec.fields.size(); ++i)
                    if (spec.fields[i].name == *name) index = i;
                if (index == spec.fields.size())
                    return set_error(p_, fmt::format("unknown field `{}`, expected {}", *name, accepted(spec)));
                // A repeated key fails even when both values are equal, so no later value replaces
                // an earlier one.
                if (seen[index]) return set_error(p_, fmt::format("duplicate field `{}`", *name));
                seen[index] = true;
                skip_ws();
                if (at_end()) return set_error(p_, "EOF while parsing an object");
                if (peek() != ':') return set_error(p_ + 1, "expected `:`");
                ++p_;
                skip_ws();
                if (!value(spec.fields[index], values[index])) return false;
                skip_ws();
                if (at_end()) return set_error(p_, "EOF while parsing an object");
                if (peek() == '}') break;
                if (peek() != ',') return set_error(p_ + 1, "expected `,` or `}`");
                ++p_;
            }
        }
        ++p_; // '}'
        // Required fields are checked only after the closing brace, and the first missing one in
        // spec order is the one reported.
        for (std::size_t i = 0; i < spec.fields.size(); ++i)
            if (spec.fields[i].required && !seen[i])
                return set_error(p_, fmt::format("missing field `{}`", spec.fields[i].name));
        return true;
    }

    bool array(const RecordSpec& spec, std::vector<FieldValue>& values) {
        ++p_; // '['
        std::size_t count = 0;
        skip_ws();
        if (at_end()) return set_error(p_, "EOF while parsing a list");
        if (peek() != ']') {
            for (;;) {
                skip_ws();
                // An element beyond the spec's field count is reported at that element.
                if (count == spec.fields.size()) return set_error(p_ + 1, "trailing characters");
                if (!value(spec.fields[count], values[count])) return false;
                ++count;
                skip_ws();
                if (at_end()) return set_error(p_, "EOF while parsing a list");
                if (peek() == ']') break;
                if (peek() != ',') return set_error(p_ + 1, "expected `,` or `]`");
                ++p_;
                skip_ws();
                if (!at_end() && peek() == ']') return set_error(p_ + 1, "trailing comma");
            }
        }
        ++p_; // ']'
        // A short array passes only when every missing trailing field has may_trail. With three
        // fields where only the last may trail, [1, 2] passes, and [1] gives "invalid length 1,
        // expected struct" followed by the spec's name "with 3 elements".
        for (std::size_t i = count; i < spec.fields.size(); ++i) {
            if (!spec.fields[i].may_trail)
                return set_error(p_, fmt::format("invalid length {}, expected struct {} with {} element{}",
                                                 count, spec.name, spec.fields.size(),
                                                 spec.fields.size() == 1 ? "" : "s"));
        }
        return true;
    }

    // The text being read, the read position, and the last error recorded by fail.
    std::string_view t_;
    std::size_t p_ = 0;
    std::optional<JsonReadError> error_;
};

} // namespace

// A fresh Reader per call, so no position or error carries over from one text to the next.
Result<std::vector<FieldValue>, JsonReadError> read_record(std::string_view text,
                                                           const RecordSpec& spec) {
    return Reader(text).record(spec);
}

} // namespace qm::localapi
