/*
 * Writes lists and single records as JSON, CSV or a table, keeping only the columns a Layout
 * names. select_members picks the named members of one object in the order of the names, and
 * select_columns does this for every row. write_list and write_record choose the writer by
 * Layout::format.
 */
#include "render.hpp"

#include <algorithm>

#include "quarn_output/tabular.hpp"

namespace quarn_cli {

using quarn_io::JsonArray;
using quarn_io::JsonObject;
using quarn_io::JsonValue;

namespace {

// Each name is found by a linear search. A name matching nothing is dropped, and a name given
// twice yields its column twice.
JsonObject select_members(const JsonObject& members, const std::vector<std::string>& names) {
    JsonObject kept;
    for (const auto& name : names) {
        const auto found = std::find_if(members.begin(), members.end(),
                                        [&](const auto& member) { return member.first == name; });
        if (found != members.end()) {
            kept.push_back(*found);
        }
    }
    return kept;
}

}  // namespace

JsonArray select_columns(const JsonArray& rows, const std::vector<std::string>& names) {
    JsonArray selected;
    selected.reserve(rows.size());
    for (const auto& row : rows) {
        selected.push_back(select_members(std::get<JsonObject>(row.value), names));
    }
    return selected;
}

std::vector<std::string> field_names(const JsonValue& record) {
    std::vector<std::string> names;
    for (const auto& member : std::get<JsonObject>(record.value)) {
        names.push_back(member.first);
    }
    return names;
}

void write_list(std::ostream& out, const JsonValue& rows, const Layout& layout) {
    if (layout.format == Format::Json) {
        quarn_io::write_json(out, rows);
        out << '\n';
        return;
    }
    const auto& array = std::get<JsonArray>(rows.value);
    // With no columns chosen nothing is copied, and shown refers to the rows as given.
    const JsonArray selected =
        layout.columns.empty() ? JsonArray{} : select_columns(array, layout.columns);
    const JsonArray& shown = layout.columns.empty() ? array : selected;
    if (layout.format == Format::Csv) {
        // The CSV header comes from the chosen columns or, with none, from fields, so an empty
        // list still gets its header.
        quarn_io::write_csv(out, shown, layout.columns.empty() ? layout.fields : layout.columns);
    } else {
        quarn_io::write_table(out, shown, layout.limit, layout.width);
    }
}

void write_record(std::ostream& out, const JsonValue& record, const Layout& layout) {
    if (layout.format == Format::Json) {
        quarn_io::write_json(out, record);
        out << '\n';
        return;
    }
    const auto& members = std::get<JsonObject>(record.value);
    const JsonObject shown =
        layout.columns.empty() ? members : select_members(members, layout.columns);
    if (layout.format == Format::Csv) {
        // A record in CSV is written as a one-row list.
        quarn_io::write_csv(out, JsonArray{JsonValue(shown)});
    } else {
        quarn_io::write_record_table(out, shown);
    }
}

void write_record(std::ostream& out, Format format, const JsonValue& record) {
    write_record(out, record, Layout{format, {}, {}, {}, {}});
}

}  // namespace quarn_cli
