/*
 * Renders JSON rows for output: an array of row objects becomes CSV or an aligned text table, and
 * one object becomes a two-column listing of names and values. `cell_text` gives each value's
 * plain text. CSV fields are quoted only when they must be. The table path works on the first
 * `shown` rows: it fixes per-column decimals, measures widths and chooses alignment, drops
 * trailing columns that pass `max_width`, then adds notes naming what was left out. Column names
 * and their order come from the first row alone, and later rows are matched to them by position.
 */
#include "quarn_output/tabular.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace quarn_io {

namespace {

// Counts unsigned integers and doubles as numbers, which keeps a table column right-aligned.
bool is_number(const JsonValue& value) {
    return std::holds_alternative<std::uint64_t>(value.value) ||
           std::holds_alternative<double>(value.value);
}

// A null becomes an empty field rather than the "-" that `cell_text` gives it. Quoting happens
// only for a comma, quote, CR or LF, and inner quotes are doubled, so a"b is written as "a""b".
std::string csv_field(const JsonValue& value) {
    if (value.is_null()) {
        return {};
    }
    const std::string text = cell_text(value);
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    quoted += '"';
    return quoted;
}

// Display width in code points: multi-byte UTF-8 sequences count once.
std::size_t display_width(std::string_view text) {
    // Counts every byte that is not a continuation byte (10xxxxxx), so "é", which is two bytes,
    // counts as 1.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

void pad(std::ostream& out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out << ' ';
    }
}

// Cells of a table never span lines.
std::string single_line(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

// A person reads a ratio or a duration in milliseconds to a few digits; the
// full round-trip form stays in JSON and CSV.
std::string readable_double(double value) {
    // Infinities, NaN and zero keep the general form from `format_double`.
    if (!std::isfinite(value) || value == 0.0) {
        return format_double(value);
    }
    std::array<char, 64> buffer{};
    const bool small = std::fabs(value) < 1.0;
    // Magnitudes below 1 keep four significant digits, e.g. 0.000123456 becomes 0.0001235. Larger
    // ones get two decimals.
    std::snprintf(buffer.data(), buffer.size(), small ? "%.4g" : "%.2f", value);
    std::string text(buffer.data());
    if (!small && text.find('.') != std::string::npos) {
        // Trailing zeros go, and then a lone point, so 12.50 becomes 12.5 and 3.00 becomes 3. The
        // point is a non-zero character, so the erase always stops at or after it.
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    return text;
}

// Used for records and for non-double table cells. Table columns of doubles go through
// `fixed_double` instead.
std::string table_cell_text(const JsonValue& value) {
    if (const auto* number = std::get_if<double>(&value.value)) {
        return readable_double(*number);
    }
    return single_line(cell_text(value));
}

// Decimals that show the smallest non-zero magnitude of a column of
// fractions to about four significant digits, so that every value of the
// column is written with the same decimals and the points line up: two at
// least, six at most (smaller values read as 0.000000 beside their column).
int column_decimals(const JsonArray& rows, std::size_t column, std::size_t shown) {
    // Starts at 2 decimals, and each finite non-zero double raises it to 3 - floor(log10|x|),
    // capped at 6. For example, 0.0123 has magnitude -2 and gives 5 decimals (0.01230), 0.5 gives
    // 4, and 12.3 stays at 2. Every row read must be an object, or std::get throws.
    int decimals = 2;
    for (std::size_t r = 0; r < shown; ++r) {
        const auto& members = std::get<JsonObject>(rows[r].value);
        // A row shorter than the header adds nothing for this column.
        if (column >= members.size()) {
            continue;
        }
        const auto* number = std::get_if<double>(&members[column].second.value);
        if (number == nullptr || !std::isfinite(*number) || *number == 0.0) {
            continue;
        }
        const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(*number))));
        decimals = std::max(decimals, std::min(3 - magnitude, 6));
    }
    return decimals;
}

std::string fixed_double(double value, int decimals) {
    if (!std::isfinite(value)) {
        return format_double(value);
    }
    // 512 bytes holds the largest finite double with six decimals, which is 309 integer digits
    // plus the point and fraction.
    std::array<char, 512> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
    return buffer.data();
}

}  // namespace

// Null shows as "-", and arrays and objects show as compact JSON. Strings come back unchanged,
// line breaks included.
std::string cell_text(const JsonValue& value) {
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, JsonNull>) {
                return "-";
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                return std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return format_double(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else {
                return to_compact_json(value);
            }
        },
        value.value);
}

// With no rows, only `empty_header` is written, or nothing if it is empty. A first row that is not
// an object writes nothing at all. Each row writes all of its own members by position, so a row
// with a different member count gives a different field count. Any later row that is not an object
// makes std::get throw.
void write_csv(std::ostream& out, const JsonArray& rows,
               const std::vector<std::string>& empty_header) {
    const auto write_header = [&out](const auto& names, auto name_of) {
        bool first = true;
        for (const auto& name : names) {
            // Header names are quoted by the same rule as values.
            out << (first ? "" : ",") << csv_field(JsonValue(name_of(name)));
            first = false;
        }
        out << '\n';
    };
    if (rows.empty()) {
        if (!empty_header.empty()) {
            write_header(empty_header, [](const std::string& name) { return name; });
        }
        return;
    }
    if (!rows.front().is_object()) {
        return;
    }
    write_header(std::get<JsonObject>(rows.front().value),
                 [](const auto& member) { return member.first; });
    for (const auto& row : rows) {
        const auto& members = std::get<JsonObject>(row.value);
        for (std::size_t i = 0; i < members.size(); ++i) {
            out << (i == 0 ? "" : ",") << csv_field(members[i].second);
        }
        out << '\n';
    }
}

void write_table(std::ostream& out, const JsonArray& rows, std::optional<std::size_t> max_rows,
                 std::optional<std::size_t> max_width) {
    if (rows.empty() || !rows.front().is_object()) {
        out << "(no rows)\n";
        return;
    }
    const auto& header = std::get<JsonObject>(rows.front().value);
    // A `max_rows` of 0 prints only the header and then the note about rows left out.
    const std::size_t shown = std::min(rows.size(), max_rows.value_or(rows.size()));
    // Decimals are fixed per column before any cell is formatted, so every double in a column
    // shares them and the points line up.
    std::vector<int> decimals(header.size());
    for (std::size_t c = 0; c < header.size(); ++c) {
        decimals[c] = column_decimals(rows, c, shown);
    }
    std::vector<std::vector<std::string>> cells(shown);
    std::vector<std::size_t> widths(header.size());
    for (std::size_t c = 0; c < header.size(); ++c) {
        // Widths start at the header names, so a column is never narrower than its name.
        widths[c] = display_width(header[c].first);
    }
    // A column is right-aligned when its values are numbers, or when it has
    // no value at all (every cell "-"), which stands where numbers would.
    std::vector<bool> right(header.size(), true);
    for (std::size_t r = 0; r < shown; ++r) {
        const auto& members = std::get<JsonObject>(rows[r].value);
        // Members past the header's count are ignored, and a short row gets fewer cells, so
        // `cells[r]` may hold fewer than `columns` entries.
        for (std::size_t c = 0; c < header.size() && c < members.size(); ++c) {
            const JsonValue& value = members[c].second;
            const auto* number = std::get_if<double>(&value.value);
            cells[r].push_back(number != nullptr ? fixed_double(*number, decimals[c])
                                                 : table_cell_text(value));
            widths[c] = std::max(widths[c], display_width(cells[r].back()));
            // Any string, bool or container in the column makes it left-aligned. Nulls leave the
            // alignment as it is.
            if (!is_number(value) && !value.is_null()) {
                right[c] = false;
            }
        }
    }
    // The columns that fit: each after the first costs its width and the two
    // blanks before it.
    std::size_t columns = header.size();
    if (max_width) {
        // The first column is always shown, even when it alone is wider than `max_width`. For
        // example, with widths 10, 8, 6 and a limit of 22: 10, then 10+2+8=20 fits, then 20+2+6=28
        // does not, so 2 columns are shown.
        std::size_t used = widths[0];
        columns = 1;
        while (columns < header.size() && used + 2 + widths[columns] <= *max_width) {
            used += 2 + widths[columns];
            ++columns;
        }
    }
    const auto write_cell = [&](std::size_t c, const std::string& text) {
        // Never negative, because `widths[c]` is the maximum over the header and every formatted
        // cell.
        const std::size_t fill = widths[c] - display_width(text);
        if (c > 0) {
            out << "  ";
        }
        if (right[c]) {
            pad(out, fill);
            out << text;
        } else {
            out << text;
            // The last shown column is not padded when left-aligned, so lines carry no trailing
            // blanks.
            if (c + 1 < columns) {
                pad(out, fill);
            }
        }
    };
    for (std::size_t c = 0; c < columns; ++c) {
        write_cell(c, header[c].first);
    }
    out << '\n';
    for (std::size_t r = 0; r < shown; ++r) {
        // A row with fewer cells simply ends early.
        for (std::size_t c = 0; c < cells[r].size() && c < columns; ++c) {
            write_cell(c, cells[r][c]);
        }
        out << '\n';
    }
    if (shown < rows.size()) {
        const std::size_t left_out = rows.size() - shown;
        out << "... " << left_out << (left_out == 1 ? " more row" : " more rows")
            << " not shown (--all shows every row)\n";
    }
    // Names every column that was dropped, in header order.
    if (columns < header.size()) {
        out << "... " << header.size() - columns
            << (header.size() - columns == 1 ? " more column" : " more columns")
            << " not shown for the terminal's width:";
        for (std::size_t c = columns; c < header.size(); ++c) {
            out << (c == columns ? " " : ", ") << header[c].first;
        }
        out << " (--columns chooses, --all-columns shows every field)\n";
    }
}

// Names are padded to the longest name plus two blanks. Doubles use the readable form, since there
// is no column to align with.
void write_record_table(std::ostream& out, const JsonObject& record) {
    std::size_t width = 0;
    for (const auto& [name, value] : record) {
        width = std::max(width, display_width(name));
    }
    for (const auto& [name, value] : record) {
        out << name;
        pad(out, width - display_width(name) + 2);
        out << table_cell_text(value) << '\n';
    }
}

}  // namespace quarn_io
