// A small ordered JSON value used to describe result records once and render
// them as JSON documents, CSV and aligned tables.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_io {

struct JsonValue;

// The type a field's values take in a document. An absent value built from a
// `std::optional` of a number, a truth value or a text keeps the kind it
// stands for, and an absent record a value of the record's fields, so that a
// reader can type a column in which every value is absent (see
// field_kinds.hpp); the document itself writes either as null.
enum class ValueKind : std::uint8_t { Unknown = 0, Bool = 1, Integer = 2, Double = 3, Text = 4 };

// An absent value: what it stands for, when known. `shape`, for a record, is
// a value of the record's fields that outlives every document (see
// `optional_record`).
struct JsonNull {
    ValueKind kind = ValueKind::Unknown;
    const JsonValue* shape = nullptr;
};

// The kind of a field whose C++ type is `T`: `Unknown` for a record.
template <class T>
constexpr ValueKind value_kind_of() {
    if constexpr (std::is_same_v<T, bool>) {
        return ValueKind::Bool;
    } else if constexpr (std::is_floating_point_v<T>) {
        return ValueKind::Double;
    } else if constexpr (std::is_integral_v<T>) {
        return ValueKind::Integer;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return ValueKind::Text;
    } else {
        return ValueKind::Unknown;
    }
}

// Members keep their insertion order: result documents list a record's fields
// in declaration order.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;
using JsonArray = std::vector<JsonValue>;

struct JsonValue {
    std::variant<JsonNull, bool, std::uint64_t, double, std::string, JsonArray, JsonObject> value;

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(JsonNull absent) : value(absent) {}
    JsonValue(bool b) : value(b) {}
    JsonValue(std::uint64_t n) : value(n) {}
    JsonValue(std::uint32_t n) : value(std::uint64_t{n}) {}
    JsonValue(std::uint16_t n) : value(std::uint64_t{n}) {}
    JsonValue(double d) : value(d) {}
    JsonValue(std::string s) : value(std::move(s)) {}
    JsonValue(std::string_view s) : value(std::string(s)) {}
    JsonValue(const char* s) : value(std::string(s)) {}
    JsonValue(JsonArray a) : value(std::move(a)) {}
    JsonValue(JsonObject o) : value(std::move(o)) {}
    template <class T>
    JsonValue(const std::optional<T>& optional) {
        if (optional) {
            *this = JsonValue(*optional);
        } else {
            value = JsonNull{value_kind_of<T>(), nullptr};
        }
    }

    bool is_object() const { return std::holds_alternative<JsonObject>(value); }
    bool is_array() const { return std::holds_alternative<JsonArray>(value); }
    bool is_null() const { return std::holds_alternative<JsonNull>(value); }
};

// `to_json(*record)`, or when it is absent a null that stands for such a
// record, its fields described by `to_json(Record{})`, made once.
template <class Record, class ToJson>
JsonValue optional_record(const std::optional<Record>& record, ToJson to_json) {
    if (record) {
        return to_json(*record);
    }
    static const JsonValue shape = to_json(Record{});
    return JsonNull{ValueKind::Unknown, &shape};
}

// Shortest text that reads back to the same double; "inf", "-inf" or "nan"
// (as JSON strings) for values JSON cannot carry.
std::string format_double(double value);

// Writes `text` as a JSON string literal with the escapes JSON requires.
// Bytes that are not well-formed UTF-8 are written as U+FFFD, as the profile
// writer writes them, so that a document stays JSON whatever the names of an
// in-memory profile hold.
void write_json_string(std::ostream& out, std::string_view text);

// Writes `value` as JSON, indented by `indent` spaces per level (0: one line).
void write_json(std::ostream& out, const JsonValue& value, int indent = 2);

// A compact one-line rendering, used for nested values inside table and CSV
// cells.
std::string to_compact_json(const JsonValue& value);

}  // namespace quarn_io
