#include "render.hpp"

#include <algorithm>

#include "quarn_output/tabular.hpp"

namespace quarn_cli {

using quarn_io::JsonArray;
using quarn_io::JsonObject;
using quarn_io::JsonValue;

JsonArray select_columns(const JsonArray& rows, const std::vector<std::string_view>& names) {
    JsonArray selected;
    selected.reserve(rows.size());
    for (const auto& row : rows) {
        const auto& members = std::get<JsonObject>(row.value);
        JsonObject kept;
        for (const auto name : names) {
            const auto found =
                std::find_if(members.begin(), members.end(),
                             [&](const auto& member) { return member.first == name; });
            if (found != members.end()) {
                kept.push_back(*found);
            }
        }
        selected.push_back(std::move(kept));
    }
    return selected;
}

void write_list(std::ostream& out, Format format, const JsonValue& rows, RowLimit limit,
                const std::vector<std::string_view>& table_columns) {
    const auto& array = std::get<JsonArray>(rows.value);
    switch (format) {
        case Format::Json:
            quarn_io::write_json(out, rows);
            out << '\n';
            break;
        case Format::Csv:
            quarn_io::write_csv(out, array);
            break;
        case Format::Table:
            if (table_columns.empty()) {
                quarn_io::write_table(out, array, limit);
            } else {
                quarn_io::write_table(out, select_columns(array, table_columns), limit);
            }
            break;
    }
}

void write_record(std::ostream& out, Format format, const JsonValue& record) {
    switch (format) {
        case Format::Json:
            quarn_io::write_json(out, record);
            out << '\n';
            break;
        case Format::Csv:
            quarn_io::write_csv(out, JsonArray{record});
            break;
        case Format::Table:
            quarn_io::write_record_table(out, std::get<JsonObject>(record.value));
            break;
    }
}

}  // namespace quarn_cli
