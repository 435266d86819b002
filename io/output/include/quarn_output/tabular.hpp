// Renders lists of records (each a JSON object of the same shape) as CSV or
// as an aligned table for a person.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quarn_output/json_value.hpp"

namespace quarn_io {

// One CSV line per object, preceded by a header of the first object's member
// names. Strings are quoted when they hold a comma, quote or line break;
// nested objects and arrays appear as compact JSON text. Absent values are
// empty cells. Without rows the header is `empty_header`, the fields the
// rows would have held, so that a reader still finds its columns (nothing
// at all when that is empty too).
void write_csv(std::ostream& out, const JsonArray& rows,
               const std::vector<std::string>& empty_header = {});

// An aligned table: a header row, numbers right-aligned, text left-aligned; a
// column with no value at all ("-" throughout) is right-aligned as numbers
// are. Floating-point values are rounded for reading with the same decimals
// down a column, so that the points line up: enough for about four
// significant digits of the column's smallest non-zero value, two at least
// and six at most. CSV and JSON keep every digit.
// With `max_rows` set, rows beyond it are left out and a closing line says how
// many. With `max_width` set, columns are kept from the left while the table's
// lines fit in that many characters (the first column always), and a closing
// line names the columns left out.
void write_table(std::ostream& out, const JsonArray& rows,
                 std::optional<std::size_t> max_rows = std::nullopt,
                 std::optional<std::size_t> max_width = std::nullopt);

// A two-column table of the members of one object (field, value), values
// rounded as in `write_table`.
void write_record_table(std::ostream& out, const JsonObject& record);

// The text of one scalar cell: numbers as written in JSON, strings unquoted,
// null as "-", nested values as compact JSON.
std::string cell_text(const JsonValue& value);

}  // namespace quarn_io
