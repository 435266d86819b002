// Result records as JSON values: one description per record, with the
// library's field names in declaration order, shared by the JSON, CSV and
// table renderings.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "quarn_output/json_value.hpp"
#include "quarn_profile/calibration.hpp"
#include "quarn_profile/critical_path.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/query.hpp"
#include "quarn_profile/tile_work.hpp"

namespace quarn_io {

JsonValue to_json(const quarn_profile::ExchangeBoundary& boundary);
JsonValue to_json(const quarn_profile::ExchangeRoleCycles& cycles);
JsonValue to_json(const quarn_profile::ExchangeActivitySummary& summary);
JsonValue to_json(const quarn_profile::GroupSummary& group);
JsonValue to_json(const quarn_profile::MetadataEntry& entry);
JsonValue to_json(const quarn_profile::SampleRecord& sample);
JsonValue to_json(const quarn_profile::QueryReport& report);
JsonValue to_json(const quarn_profile::phases::KernelWork& kernel);
JsonValue to_json(const quarn_profile::phases::PhaseWork& phase);
JsonValue to_json(const quarn_profile::CalibrationKey& key);
JsonValue to_json(const quarn_profile::CalibrationMeasurement& measurement);
JsonValue to_json(const quarn_profile::CalibrationDatabase& database);

// A category is written as two members, "category" (its kind: "kernel",
// "exchange", "other") and "kernel" (the name, null for exchange and other),
// so that CSV keeps them in two plain columns.
JsonValue to_json(const quarn_profile::DelayCost& cost);
JsonValue to_json(const quarn_profile::BarrierDelay& barrier);
JsonValue to_json(const quarn_profile::CategoryDelay& category);
JsonValue to_json(const quarn_profile::TileDelay& tile);
JsonValue to_json(const quarn_profile::TileArrival& arrival);
JsonValue to_json(const quarn_profile::ArrivalTable& table);
JsonValue to_json(const quarn_profile::RunDelay& run);
// Every member but the arrival table, which holds one entry per tile and
// barrier: callers that want it add `to_json(report.arrivals)`.
JsonValue to_json(const quarn_profile::CriticalPathReport& report);
// The grid's lists as they are, with the blocks as three parallel arrays
// (`work_cycles`, `minimum_cycles`, `maximum_cycles`, row-major) rather than
// an object per block: a grid of tens of thousands of blocks is written into
// every report, and the member names would triple its size.
JsonValue to_json(const quarn_profile::TileWorkGrid& grid);

// An ordered string map as a JSON object, members in the map's order.
JsonValue to_json(const std::map<std::string, std::string>& map);

// A list of records as a JSON array, in the list's order.
template <class Record>
JsonValue to_json(const std::vector<Record>& records) {
    JsonArray array;
    array.reserve(records.size());
    for (const auto& record : records) {
        array.push_back(to_json(record));
    }
    return array;
}

}  // namespace quarn_io
