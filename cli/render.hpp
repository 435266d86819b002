// Output of the tool's results in the three formats.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_output/json_value.hpp"

namespace quarn_cli {

enum class Format : std::uint8_t { Table = 0, Json = 1, Csv = 2 };

// Row limit for tables; nullopt shows every row.
using RowLimit = std::optional<std::size_t>;

// Keeps only the named members of every object row, in the given order.
quarn_io::JsonArray select_columns(const quarn_io::JsonArray& rows,
                                   const std::vector<std::string_view>& names);

// Writes a list result: a JSON array, CSV rows, or a table.
void write_list(std::ostream& out, Format format, const quarn_io::JsonValue& rows, RowLimit limit,
                const std::vector<std::string_view>& table_columns = {});

// Writes a single record: a JSON object, a one-row CSV, or a field/value
// table.
void write_record(std::ostream& out, Format format, const quarn_io::JsonValue& record);

}  // namespace quarn_cli
