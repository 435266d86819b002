/*
 * Converts the profile library's result records into JSON objects. Nested records and lists reuse
 * the other overloads, so a record looks the same wherever it appears. Absent records go through
 * `optional_record` and absent kernel names through a null typed as text, which keeps their
 * columns typable. The tile work grid and the arrival table are flattened into plain arrays of
 * numbers, and delay records put their category first as two members.
 */
#include "quarn_output/results.hpp"

namespace quarn_io {

JsonValue to_json(const quarn_profile::ExchangeBoundary& b) {
    return JsonObject{
        {"epoch", b.epoch},
        {"phase", b.phase},
        {"first_entry", b.first_entry},
        {"last_entry", b.last_entry},
        {"last_exit", b.last_exit},
        {"last_arriving_tile", b.last_arriving_tile},
        {"arrival_spread_cycles", b.arrival_spread_cycles},
        {"after_last_arrival_cycles", b.after_last_arrival_cycles},
        {"scheduled_event_cycles", b.scheduled_event_cycles},
    };
}

// The five role totals are written side by side as separate members rather than as an array, so
// CSV gives each one its own column.
JsonValue to_json(const quarn_profile::ExchangeRoleCycles& c) {
    return JsonObject{
        {"send", c.send},
        {"receive", c.receive},
        {"simultaneous", c.simultaneous},
        {"partner_busy", c.partner_busy},
        {"idle", c.idle},
    };
}

JsonValue to_json(const quarn_profile::ExchangeActivitySummary& s) {
    return JsonObject{
        {"exchange_samples", s.exchange_samples},
        {"described_samples", s.described_samples},
        {"send_intervals", s.send_intervals},
        {"receive_intervals", s.receive_intervals},
        {"partner_busy_intervals", s.partner_busy_intervals},
        {"estimated_send_work_cycles", s.estimated_send_work_cycles},
        {"estimated_receive_work_cycles", s.estimated_receive_work_cycles},
        {"estimated_simultaneous_work_cycles", s.estimated_simultaneous_work_cycles},
        {"estimated_partner_busy_work_cycles", s.estimated_partner_busy_work_cycles},
        {"estimated_idle_work_cycles", s.estimated_idle_work_cycles},
        {"measured_phase_cycles", s.measured_phase_cycles},
        {"scheduled_event_cycles", s.scheduled_event_cycles},
        {"arrival_wait_cycles", s.arrival_wait_cycles},
        {"phase_boundary_cycles", s.phase_boundary_cycles},
    };
}

JsonValue to_json(const quarn_profile::TileWorkGrid& grid) {
    // Each physical tile becomes an array element through the `JsonValue` constructor that matches
    // its type.
    JsonArray tiles(grid.physical_tiles.begin(), grid.physical_tiles.end());
    JsonArray supersteps;
    // Each superstep key becomes a small object holding its epoch and phase.
    for (const auto& key : grid.supersteps) {
        supersteps.push_back(JsonObject{{"epoch", key.epoch}, {"phase", key.phase}});
    }
    JsonArray work;
    JsonArray least;
    JsonArray greatest;
    // A single pass fills all three arrays, so entry i of each array belongs to block i and the
    // three arrays always have the same length.
    for (const auto& block : grid.blocks) {
        work.emplace_back(block.work_cycles);
        least.emplace_back(block.minimum_cycles);
        greatest.emplace_back(block.maximum_cycles);
    }
    // Row and column starts are copied unchanged. The three block arrays sit under one `blocks`
    // member, so CSV and tables show them together as a single compact JSON cell.
    return JsonObject{
        {"physical_tiles", std::move(tiles)},
        {"supersteps", std::move(supersteps)},
        {"row_starts", JsonArray(grid.row_starts.begin(), grid.row_starts.end())},
        {"column_starts", JsonArray(grid.column_starts.begin(), grid.column_starts.end())},
        {"blocks", JsonObject{{"work_cycles", std::move(work)},
                              {"minimum_cycles", std::move(least)},
                              {"maximum_cycles", std::move(greatest)}}},
    };
}

// A `std::map` iterates in key order, so the members come out sorted by key; for example, keys "b"
// and "a" are written as "a" then "b".
JsonValue to_json(const std::map<std::string, std::string>& map) {
    JsonObject object;
    for (const auto& [key, value] : map) {
        object.emplace_back(key, value);
    }
    return object;
}

// The dimensions nest through their own overload, and every other member is a scalar copied as the
// summary holds it.
JsonValue to_json(const quarn_profile::GroupSummary& g) {
    return JsonObject{
        {"name", g.name},
        {"dimensions", to_json(g.dimensions)},
        {"sample_count", g.sample_count},
        {"tile_count", g.tile_count},
        {"phase_count", g.phase_count},
        {"phase_cycles", g.phase_cycles},
        {"phase_ms", g.phase_ms},
        {"work_cycles", g.work_cycles},
        {"average_active_tiles", g.average_active_tiles},
        {"useful_cycles", g.useful_cycles},
        {"estimated_work_cycles", g.estimated_work_cycles},
        {"useful_utilization", g.useful_utilization},
        {"work_lane_occupancy", g.work_lane_occupancy},
        {"device_useful_utilization", g.device_useful_utilization},
        {"mean_cycles", g.mean_cycles},
        {"p50_cycles", g.p50_cycles},
        {"p95_cycles", g.p95_cycles},
        {"maximum_cycles", g.maximum_cycles},
        {"first_offset", g.first_offset},
        {"last_offset", g.last_offset},
    };
}

// An entry becomes a two-member object, which puts name and value in two plain columns under CSV.
JsonValue to_json(const quarn_profile::MetadataEntry& e) {
    return JsonObject{{"name", e.name}, {"value", e.value}};
}

// The sample's metadata nests through its own overload, so in CSV it fills a single cell of
// compact JSON.
JsonValue to_json(const quarn_profile::SampleRecord& s) {
    return JsonObject{
        {"physical_tile", s.physical_tile},
        {"offset", s.offset},
        {"duration", s.duration},
        {"phase", s.phase},
        {"epoch", s.epoch},
        {"kind", s.kind},
        {"operation", s.operation},
        {"kernel", s.kernel},
        {"metadata", to_json(s.metadata)},
    };
}

// Groups and samples nest through their own overloads after the report's scalar members, so the
// scalars lead the object.
JsonValue to_json(const quarn_profile::QueryReport& r) {
    return JsonObject{
        {"clock_hz", r.clock_hz},
        {"tile_count", r.tile_count},
        {"sample_count", r.sample_count},
        {"matched_sample_count", r.matched_sample_count},
        {"profile_span_cycles", r.profile_span_cycles},
        {"profile_span_ms", r.profile_span_ms},
        {"at_offset", r.at_offset},
        {"groups", to_json(r.groups)},
        {"samples", to_json(r.samples)},
    };
}

JsonValue to_json(const quarn_profile::phases::KernelWork& k) {
    return JsonObject{
        {"operation", k.operation},
        {"kernel", k.kernel},
        {"samples", k.samples},
        {"tiles", k.tiles},
        {"work_cycles", k.work_cycles},
        {"maximum_cycles", k.maximum_cycles},
        {"start", k.start},
        {"end", k.end},
    };
}

// `exchange` uses `optional_record` with a generic lambda. When a phase has no exchange, the null
// still carries the shape of an exchange record's fields, built once from a default record, so a
// reader can type those columns even if no phase in the document has an exchange.
JsonValue to_json(const quarn_profile::phases::PhaseWork& p) {
    return JsonObject{
        {"epoch", p.epoch},
        {"next_exchange_phase", p.next_exchange_phase},
        {"start", p.start},
        {"end", p.end},
        {"span_cycles", p.span_cycles},
        {"work_cycles", p.work_cycles},
        {"active_tiles", p.active_tiles},
        {"occupancy", p.occupancy},
        {"exposed_preparation_cycles", p.exposed_preparation_cycles},
        {"kernels", to_json(p.kernels)},
        {"exchange", optional_record(p.exchange, [](const auto& b) { return to_json(b); })},
        {"exchange_occupancy", p.exchange_occupancy},
        {"late_tile_kernels", to_json(p.late_tile_kernels)},
        {"unattributed_before_barrier_cycles", p.unattributed_before_barrier_cycles},
    };
}

// Drift records and measurement records both embed this same object under "key", so a key has one
// form across calibration output.
JsonValue to_json(const quarn_profile::CalibrationKey& k) {
    return JsonObject{{"kernel", k.kernel}, {"dimensions", to_json(k.dimensions)}};
}

JsonValue to_json(const quarn_profile::CalibrationMeasurement& m) {
    return JsonObject{
        {"key", to_json(m.key)},
        {"samples", m.samples},
        {"minimum_cycles", m.minimum_cycles},
        {"median_cycles", m.median_cycles},
        {"p95_cycles", m.p95_cycles},
        {"maximum_cycles", m.maximum_cycles},
    };
}

// The database's header members come before its measurements, and each measurement is nested in
// list order.
JsonValue to_json(const quarn_profile::CalibrationDatabase& d) {
    return JsonObject{
        {"schema_version", d.schema_version},
        {"target", d.target},
        {"build_id", d.build_id},
        {"clock_hz", d.clock_hz},
        {"measurements", to_json(d.measurements)},
    };
}

namespace {

// The category's two members, ahead of the record's own.
JsonObject category_members(const quarn_profile::DelayCategory& category) {
    // Only a kernel category names a kernel. For exchange and other categories the member is a
    // null typed as text, so the `kernel` column stays typable even when no row names a kernel.
    const bool kernel = category.kind == quarn_profile::DelayCategoryKind::Kernel;
    return JsonObject{
        {"category", quarn_profile::category_kind_name(category.kind)},
        {"kernel", kernel ? JsonValue(category.kernel) : JsonValue(std::optional<std::string>{})},
    };
}

}  // namespace

JsonValue to_json(const quarn_profile::DelayCost& c) {
    // The category's two members come first and the cost's cycles are appended after them, giving
    // `category`, `kernel`, `cycles` in that order.
    JsonObject object = category_members(c.category);
    object.emplace_back("cycles", c.cycles);
    return object;
}

// The barrier's delay costs nest through the cost overload, so each cost inside them also begins
// with its category members.
JsonValue to_json(const quarn_profile::BarrierDelay& b) {
    return JsonObject{
        {"epoch", b.epoch},
        {"phase", b.phase},
        {"superstep_start", b.superstep_start},
        {"first_arrival", b.first_arrival},
        {"release", b.release},
        {"late_tile", b.late_tile},
        {"tiles", b.tiles},
        {"total_wait_cycles", b.total_wait_cycles},
        {"barrier_delay_cycles", b.barrier_delay_cycles},
        {"delay_costs", to_json(b.delay_costs)},
    };
}

JsonValue to_json(const quarn_profile::CategoryDelay& c) {
    // This follows the same pattern as a cost: the five delay figures are appended after the two
    // category members, in this order.
    JsonObject object = category_members(c.category);
    object.emplace_back("delay_cost_cycles", c.delay_cost_cycles);
    object.emplace_back("critical_path_cycles", c.critical_path_cycles);
    object.emplace_back("mean_cycles_per_tile", c.mean_cycles_per_tile);
    object.emplace_back("imbalance_cycles", c.imbalance_cycles);
    object.emplace_back("what_if_saving_cycles", c.what_if_saving_cycles);
    return object;
}

JsonValue to_json(const quarn_profile::TileDelay& t) {
    return JsonObject{
        {"physical_tile", t.physical_tile},
        {"barriers", t.barriers},
        {"times_last", t.times_last},
        {"caused_wait_cycles", t.caused_wait_cycles},
        {"caused_delay_cycles", t.caused_delay_cycles},
        {"slack_cycles", t.slack_cycles},
        {"mean_slack_cycles", t.mean_slack_cycles},
    };
}

JsonValue to_json(const quarn_profile::TileArrival& a) {
    return JsonObject{
        {"tile", a.tile},
        {"arrival", a.arrival},
        {"lateness_cycles", a.lateness_cycles},
    };
}

// The cast selects the 64-bit constructor explicitly, because `std::size_t` need not be the same
// type as `std::uint64_t`. The entries nest through their own overload in stored order.
JsonValue to_json(const quarn_profile::ArrivalTable& table) {
    JsonArray rows;
    rows.reserve(table.row_begin.size());
    for (const std::size_t row : table.row_begin) {
        rows.emplace_back(static_cast<std::uint64_t>(row));
    }
    return JsonObject{{"row_begin", std::move(rows)}, {"entries", to_json(table.entries)}};
}

JsonValue to_json(const quarn_profile::RunDelay& r) {
    return JsonObject{
        {"barriers", r.barriers},
        {"tiles", r.tiles},
        {"critical_path_cycles", r.critical_path_cycles},
        {"tile_cycles", r.tile_cycles},
        {"total_wait_cycles", r.total_wait_cycles},
        {"wait_share", r.wait_share},
    };
}

// The members nest in this order: the run totals first, then categories, barriers and tiles, each
// through its own overload.
JsonValue to_json(const quarn_profile::CriticalPathReport& r) {
    return JsonObject{
        {"run", to_json(r.run)},
        {"categories", to_json(r.categories)},
        {"barriers", to_json(r.barriers)},
        {"tiles", to_json(r.tiles)},
    };
}

}  // namespace quarn_io
