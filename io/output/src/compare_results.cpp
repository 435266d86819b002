/*
 * Converts the comparison of two runs into nested JSON objects. A run comparison nests its figure
 * changes, group changes, superstep changes and contributions, each through the overload for its
 * record. Optional records go through `optional_record`, so an absent one becomes a null that
 * still carries the shape of its record's fields for readers that type columns. Lists become
 * arrays in their stored order.
 */
#include "quarn_output/compare_results.hpp"

#include <string>
#include <vector>

namespace quarn_io {

namespace {

// Binds this file's `to_json` overloads for `optional_record`, which takes the conversion as a
// callable; the null for an absent record points at a shape made once per record type from a
// default record.
template <class Record>
JsonValue optional_json(const std::optional<Record>& record) {
    return optional_record(record, [](const Record& r) { return to_json(r); });
}

// Declared after every overload it may call, so that each is found.
template <class Record>
JsonValue list_json(const std::vector<Record>& records) {
    // Room is reserved for every element first; an empty list gives an empty array, which
    // field_kinds describes with no element.
    JsonArray array;
    array.reserve(records.size());
    for (const auto& record : records) {
        array.push_back(to_json(record));
    }
    return array;
}

}  // namespace

// A figure becomes four members in this fixed order, which is also the column order that CSV and
// tables give it.
JsonValue to_json(const quarn_profile::FigureChange& c) {
    return JsonObject{
        {"base", c.base},
        {"candidate", c.candidate},
        {"absolute", c.absolute},
        {"relative", c.relative},
    };
}

// The verdict is written as its name. Each figure is a nested object, so CSV and tables show it as
// compact JSON within one cell.
JsonValue to_json(const quarn_profile::GroupChange& g) {
    return JsonObject{
        {"name", g.name},
        {"verdict", std::string(quarn_profile::verdict_name(g.verdict))},
        {"samples", to_json(g.samples)},
        {"work_cycles", to_json(g.work_cycles)},
        {"phase_cycles", to_json(g.phase_cycles)},
        {"p50_cycles", to_json(g.p50_cycles)},
        {"p95_cycles", to_json(g.p95_cycles)},
        {"maximum_cycles", to_json(g.maximum_cycles)},
        {"u", g.u},
        {"p_value", g.p_value},
    };
}

JsonValue to_json(const quarn_profile::SuperstepChange& s) {
    return JsonObject{
        {"epoch", s.epoch},
        {"next_exchange_phase", s.next_exchange_phase},
        {"occurrence", s.occurrence},
        {"in_base", s.in_base},
        {"in_candidate", s.in_candidate},
        {"span_cycles", to_json(s.span_cycles)},
        {"work_cycles", to_json(s.work_cycles)},
        {"occupancy", to_json(s.occupancy)},
        {"arrival_spread_cycles", to_json(s.arrival_spread_cycles)},
        {"base_last_arriving_tile", s.base_last_arriving_tile},
        {"candidate_last_arriving_tile", s.candidate_last_arriving_tile},
        {"last_arriving_tile_changed", s.last_arriving_tile_changed},
        {"exchange_occupancy", optional_json(s.exchange_occupancy)},
    };
}

// The part is the one enum here that has no name function: `Superstep` gives "superstep" and every
// other part gives "group".
JsonValue to_json(const quarn_profile::Contribution& c) {
    return JsonObject{
        {"part", c.part == quarn_profile::Contribution::Part::Superstep ? "superstep" : "group"},
        {"name", c.name},
        {"change_cycles", c.change_cycles},
    };
}

// `span_ms` goes through `optional_json`, so when it is absent its null still describes the fields
// its record would have held.
JsonValue to_json(const quarn_profile::RunComparison& r) {
    return JsonObject{
        {"base_clock_hz", r.base_clock_hz},
        {"candidate_clock_hz", r.candidate_clock_hz},
        {"same_clock", r.same_clock},
        {"base_tile_count", r.base_tile_count},
        {"candidate_tile_count", r.candidate_tile_count},
        {"span_cycles", to_json(r.span_cycles)},
        {"span_ms", optional_json(r.span_ms)},
        {"compute_work_cycles", to_json(r.compute_work_cycles)},
        {"exchange_cycles", to_json(r.exchange_cycles)},
        {"barrier_wait_cycles", to_json(r.barrier_wait_cycles)},
        {"groups", list_json(r.groups)},
        {"supersteps", list_json(r.supersteps)},
        {"contributions", list_json(r.contributions)},
    };
}

}  // namespace quarn_io
