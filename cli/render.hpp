// Output of the tool's results in the three formats, with the columns a user
// chose or a table's default set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quarn_output/json_value.hpp"

namespace quarn_cli {

enum class Format : std::uint8_t { Table = 0, Json = 1, Csv = 2 };

// Row limit for tables; nullopt shows every row.
using RowLimit = std::optional<std::size_t>;

// How one list or record is written.
struct Layout {
    Format format = Format::Table;
    // Table rows shown; the rest are counted in a closing line.
    RowLimit limit;
    // The fields shown, in this order; empty shows every field of the result.
    std::vector<std::string> columns;
    // Tables only: keep the leading columns that fit in this many characters.
    std::optional<std::size_t> width;
    // Every field of the list's records, in order: the header of a CSV
    // without rows, when `columns` names none.
    std::vector<std::string> fields;
};

// Keeps only the named members of every object row, in the given order.
quarn_io::JsonArray select_columns(const quarn_io::JsonArray& rows,
                                   const std::vector<std::string>& names);

// The names of `record`'s members, in order.
std::vector<std::string> field_names(const quarn_io::JsonValue& record);

// Writes a list result: a JSON array, CSV rows, or a table.
void write_list(std::ostream& out, const quarn_io::JsonValue& rows, const Layout& layout);

// Writes a single record: a JSON object, a one-row CSV, or a field/value
// table, with the fields `layout.columns` names when it names any.
void write_record(std::ostream& out, const quarn_io::JsonValue& record, const Layout& layout);

// A record in `format` with every field: the headers that open tables.
void write_record(std::ostream& out, Format format, const quarn_io::JsonValue& record);

}  // namespace quarn_cli
