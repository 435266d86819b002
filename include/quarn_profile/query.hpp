// Query engine: filter the samples of one profile, group the matching ones,
// summarise every group and list the longest samples.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarn_package/profile.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_profile {

// What names the group of a matched sample. One-byte codes, fixed; unknown
// codes group as `Kernel`.
enum class GroupBy : std::uint8_t {
    Kind = 0,       // lower-case kind name
    Kernel = 1,     // the step's kernel, "(no kernel)" when empty
    Operation = 2,  // the step's operation, as stored
    Phase = 3,      // "phase P/E" from the step's phase and epoch
    Tile = 4,       // "tile N" from the physical tile
    Metadata = 5,   // the value of the first entry named `metadata_key`, "(missing)" when none
};

// The order of the groups in a query result. One-byte codes, fixed; unknown
// codes order as `PhaseCycles`. Ties on the figure are broken by the smaller
// `first_offset`, then by the byte-wise smaller name, so the order is total.
enum class SortBy : std::uint8_t {
    PhaseCycles = 0,    // larger `phase_cycles` first
    WorkCycles = 1,     // larger `work_cycles` first
    MaximumCycles = 2,  // larger `maximum_cycles` first
    Samples = 3,        // larger `sample_count` first
    Name = 4,           // `name` ascending, byte-wise
    FirstOffset = 5,    // smaller `first_offset` first: the order groups first ran in
};

// One condition on a step's metadata: some entry named `name` (exactly) must
// exist and, when `value` is present, carry exactly that value.
struct MetadataFilter {
    std::string name;
    std::optional<std::string> value;
};

// The options of one query. The defaults match every sample with a non-zero
// cropped duration, group by kernel, order by phase cycles, return every group
// and list no samples. Empty sets and lists and absent values mean no
// restriction.
struct Query {
    GroupBy group_by = GroupBy::Kernel;
    SortBy sort_by = SortBy::PhaseCycles;
    // Only samples of this step kind.
    std::optional<quarn_package::profile::StepKind> kind;
    // Only samples whose step kernel equals this exactly ("" selects steps
    // without a kernel).
    std::optional<std::string> kernel;
    // Only samples whose step operation contains this (case-sensitive; ""
    // matches every operation).
    std::optional<std::string> operation_contains;
    // Only samples of these physical tiles; empty means all.
    std::set<std::uint32_t> tiles;
    // Only samples of these phase numbers, in any epoch; empty means all.
    std::set<std::uint32_t> phases;
    // Every filter must be satisfied.
    std::vector<MetadataFilter> metadata;
    // The metadata name whose value names the groups under `GroupBy::Metadata`;
    // absent acts as the empty name.
    std::optional<std::string> metadata_key;
    // Only samples whose cropped interval [offset, offset + cropped duration)
    // contains this timeline offset (cycles after the crop); echoed in the
    // result.
    std::optional<std::uint64_t> at_offset;
    // True keeps the skew between the tiles' first samples (no crop); false
    // crops the initial entry span from the front of the timeline.
    bool shared_clock = false;
    // At most this many groups, the first in `sort_by` order; 0 returns none,
    // absent returns all.
    std::optional<std::uint64_t> limit;
    // At most this many individual samples are listed; 0 lists none.
    std::uint64_t sample_limit = 0;
};

// One metadata annotation of a listed sample, copied out of the profile.
struct MetadataEntry {
    std::string name;
    std::string value;

    friend bool operator==(const MetadataEntry&, const MetadataEntry&) = default;
};

// One listed sample, copied out of the profile so that it outlives it.
// `offset` is the timeline position after the crop; `duration` is the cropped
// duration in cycles (for a sample cut by the crop, only the part after the
// crop point). `kind` is the lower-case kind name, `kernel` is empty for a step
// without one, and `metadata` repeats the step's entries in order, duplicates
// included.
struct SampleRecord {
    std::uint32_t physical_tile = 0;
    std::uint64_t offset = 0;
    std::uint32_t duration = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::string kind;
    std::string operation;
    std::string kernel;
    std::vector<MetadataEntry> metadata;

    friend bool operator==(const SampleRecord&, const SampleRecord&) = default;
};

// One group of matched samples. Cycles and offsets are timeline cycles after
// the crop; milliseconds use the report's clock (0.0 when it is 0). Every group
// has at least one sample.
struct GroupSummary {
    std::string name;  // see `GroupBy`; distinct groups have distinct names
    // What the name is made of: empty under Kind, Kernel and Operation;
    // "phase" and "epoch" under Phase, "physicalTile" under Tile,
    // "metadataKey" and "metadataValue" under Metadata. Numbers are plain
    // unsigned decimal.
    std::map<std::string, std::string> dimensions;
    std::uint64_t sample_count = 0;
    std::uint64_t tile_count = 0;   // distinct physical tiles
    std::uint64_t phase_count = 0;  // distinct (phase, epoch) pairs
    // Cycles during which at least one sample of the group ran, on any tile.
    std::uint64_t phase_cycles = 0;
    double phase_ms = 0.0;
    // Sum of the cropped sample durations.
    std::uint64_t work_cycles = 0;
    // `work_cycles` / `phase_cycles`; 0.0 when `phase_cycles` is 0.
    double average_active_tiles = 0.0;
    // Declared useful cycles of the whole (uncut) samples whose useful work is
    // available, and the measured cycles of those samples. A step's useful
    // work is available when its first "usefulCycles" and its first
    // "physicalWorkCycles" entry both read as finite, non-negative decimal
    // numbers (an optional sign, digits with an optional point and exponent;
    // no blanks, no hexadecimal) and useful does not exceed physical.
    double useful_cycles = 0.0;
    std::uint64_t estimated_work_cycles = 0;
    // `useful_cycles` / `estimated_work_cycles`; absent when that is 0.
    std::optional<double> useful_utilization;
    // `useful_cycles` / declared physical work cycles; absent when those are 0.
    std::optional<double> work_lane_occupancy;
    // `useful_cycles` / (`phase_cycles` x every tile of the report); absent
    // when no sample contributed useful work or `phase_cycles` is 0. Not
    // clamped: annotations may declare more than was measured.
    std::optional<double> device_useful_utilization;
    double mean_cycles = 0.0;
    // Percentiles (nearest rank below) and maximum of the cropped durations.
    std::uint32_t p50_cycles = 0;
    std::uint32_t p95_cycles = 0;
    std::uint32_t maximum_cycles = 0;
    std::uint64_t first_offset = 0;  // smallest sample offset
    std::uint64_t last_offset = 0;   // largest sample end

    friend bool operator==(const GroupSummary&, const GroupSummary&) = default;
};

// The result of one query. `tile_count` and `sample_count` count the whole
// report regardless of filters; `profile_span_cycles` is the largest sample end
// after the crop over every sample of the report, matched or not (0 without
// samples). `groups` come in `sort_by` order cut to `limit`; `samples` list at
// most `sample_limit` matched samples, longest cropped duration first, then by
// tile, then by offset, then in visiting order.
struct QueryReport {
    std::uint64_t clock_hz = 0;
    std::uint64_t tile_count = 0;
    std::uint64_t sample_count = 0;
    std::uint64_t matched_sample_count = 0;
    std::uint64_t profile_span_cycles = 0;
    double profile_span_ms = 0.0;
    std::optional<std::uint64_t> at_offset;
    std::vector<GroupSummary> groups;
    std::vector<SampleRecord> samples;

    friend bool operator==(const QueryReport&, const QueryReport&) = default;
};

// Filters, groups and summarises the samples of `report` (see `Query`). Never
// fails; an empty report gives an empty result that still counts its tiles.
QueryReport query(const quarn_package::profile::ProfileReport& report, const Query& query);

// The same for the compact form: equal to `query(expand(profile), query)`.
// Throws std::out_of_range, as `expand` does, when a sample's step index is
// out of range.
QueryReport query(const quarn_package::profile::CompactProfile& profile, const Query& query);

// `query` on the given timeline instead of the one it would choose, so that a
// profile cut down to some of its samples keeps the whole profile's positions;
// `query.shared_clock` is not read. With `analysis_timeline(profile,
// query.shared_clock)` the result equals `query(profile, query)`.
QueryReport query(const quarn_package::profile::ProfileReport& report, const Query& query,
                  const Timeline& timeline);
QueryReport query(const quarn_package::profile::CompactProfile& profile, const Query& query,
                  const Timeline& timeline);

}  // namespace quarn_profile
