/*
 * Writes `JsonValue` trees as JSON text. One recursive writer visits each alternative and indents
 * nested arrays and objects by their depth, and the compact form is the same writer with an indent
 * of zero. Doubles are written as their shortest round-trip text, and non-finite doubles as quoted
 * strings. Every string and member name goes through the shared JSON text escaper.
 */
#include "quarn_output/json_value.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <sstream>

#include "quarn_json_text/json_text.hpp"

namespace quarn_io {

namespace {

void write_indent(std::ostream& out, int indent, int depth) {
    // With an indent of zero nothing is written, not even the line break, and this is what gives
    // the one-line form.
    if (indent > 0) {
        out << '\n' << std::string(static_cast<std::size_t>(indent * depth), ' ');
    }
}

void write_value(std::ostream& out, const JsonValue& value, int indent, int depth) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // A null is written the same way whatever kind or shape it carries; only field_kinds
            // reads those.
            if constexpr (std::is_same_v<T, JsonNull>) {
                out << "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out << (v ? "true" : "false");
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                out << v;
            } else if constexpr (std::is_same_v<T, double>) {
                // Non-finite values are quoted because JSON has no literal for them; for example,
                // positive infinity is written as "inf" including the quotes.
                if (std::isfinite(v)) {
                    out << format_double(v);
                } else {
                    write_json_string(out, format_double(v));
                }
            } else if constexpr (std::is_same_v<T, std::string>) {
                write_json_string(out, v);
            } else if constexpr (std::is_same_v<T, JsonArray>) {
                // Empty containers close at once, so their brackets never have a line break
                // between them.
                if (v.empty()) {
                    out << "[]";
                    return;
                }
                out << '[';
                for (std::size_t i = 0; i < v.size(); ++i) {
                    out << (i == 0 ? "" : ",");
                    write_indent(out, indent, depth + 1);
                    write_value(out, v[i], indent, depth + 1);
                }
                write_indent(out, indent, depth);
                out << ']';
            } else {
                if (v.empty()) {
                    out << "{}";
                    return;
                }
                out << '{';
                for (std::size_t i = 0; i < v.size(); ++i) {
                    out << (i == 0 ? "" : ",");
                    write_indent(out, indent, depth + 1);
                    write_json_string(out, v[i].first);
                    // The space after the colon appears only in indented output; compact output
                    // writes, for example, {"a":1}.
                    out << (indent > 0 ? ": " : ":");
                    write_value(out, v[i].second, indent, depth + 1);
                }
                write_indent(out, indent, depth);
                out << '}';
            }
        },
        value.value);
}

}  // namespace

std::string format_double(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    // `to_chars` without a format gives the shortest text that reads back to the same value. For
    // example, 0.1 gives "0.1" and 30.0 gives "30". `result.ptr` marks where that text ends in the
    // buffer.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

void write_json_string(std::ostream& out, std::string_view text) {
    std::string literal;
    quarn_json_text::append_string_literal(literal, text);
    out << literal;
}

void write_json(std::ostream& out, const JsonValue& value, int indent) {
    write_value(out, value, indent, 0);
}

std::string to_compact_json(const JsonValue& value) {
    std::ostringstream out;
    write_json(out, value, 0);
    return out.str();
}

}  // namespace quarn_io
