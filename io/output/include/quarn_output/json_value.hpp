// A small ordered JSON value used to describe result records once and render
// them as JSON documents, CSV and aligned tables.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_io {

struct JsonValue;

// Members keep their insertion order: result documents list a record's fields
// in declaration order.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;
using JsonArray = std::vector<JsonValue>;

struct JsonValue {
    std::variant<std::nullptr_t, bool, std::uint64_t, double, std::string, JsonArray, JsonObject>
        value = nullptr;

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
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
        }
    }

    bool is_object() const { return std::holds_alternative<JsonObject>(value); }
    bool is_array() const { return std::holds_alternative<JsonArray>(value); }
};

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
