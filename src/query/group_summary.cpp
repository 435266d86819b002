/*
 * Turns each group's running totals into a `GroupSummary`, then sorts the summaries with
 * `compare_groups` and cuts them to `query.limit`. `summarize_group` prefers the `settled` and
 * `described` figures that the pass stored for a group, and derives any others from the
 * accumulator's lists. Ratios stay at their defaults when their denominator is zero.
 */
#include "query/group_summary.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "quarn_profile/time_base.hpp"
#include "query/group_order.hpp"

namespace quarn_profile::detail::query_pass {
namespace {

// The summary of a finished group; consumes the accumulator's lists.
GroupSummary summarize_group(std::string name, Accumulator& totals, bool unique_tiles,
                             bool pairs_repeat, std::uint64_t report_tile_count,
                             std::uint64_t clock_hz, std::vector<std::uint32_t>& scratch) {
    GroupSummary summary;
    // The covered length is the union of the samples' intervals: [0,10) and [5,20) cover 20
    // cycles, not 25.
    summary.phase_cycles = totals.settled ? totals.settled->phase_cycles : totals.covered.length();
    summary.name = std::move(name);
    summary.dimensions = std::move(totals.dimensions);
    const CycleDescription durations =
        totals.described ? *totals.described : totals.durations.describe(scratch);
    summary.sample_count = durations.size;
    if (totals.settled) {
        summary.tile_count = totals.settled->tile_count;
        summary.phase_count = totals.settled->phase_count;
    } else {
        summary.tile_count = totals.tiles.count(unique_tiles);
        // `PhasePairs::record` remembers only a few recent groups per pair, so a group's list can
        // repeat a number; {2,0,2} sorts and dedupes to {0,2}, which counts as 2 phases.
        if (pairs_repeat) {
            std::sort(totals.phase_pairs.begin(), totals.phase_pairs.end());
            totals.phase_pairs.erase(
                std::unique(totals.phase_pairs.begin(), totals.phase_pairs.end()),
                totals.phase_pairs.end());
        }
        summary.phase_count = totals.phase_pairs.size();
    }
    summary.phase_ms = cycles_to_ms(summary.phase_cycles, clock_hz);
    summary.work_cycles = durations.sum;
    const auto phase_cycles = static_cast<double>(summary.phase_cycles);
    if (summary.phase_cycles > 0) {
        // Work over covered span: three tiles of 100 cycles that fully overlap give 300 / 100 = 3
        // active tiles.
        summary.average_active_tiles = static_cast<double>(summary.work_cycles) / phase_cycles;
    }
    summary.useful_cycles = totals.useful_cycles;
    summary.estimated_work_cycles = totals.estimated_work_cycles;
    if (totals.estimated_work_cycles > 0) {
        summary.useful_utilization =
            totals.useful_cycles / static_cast<double>(totals.estimated_work_cycles);
    }
    if (totals.physical_work_cycles > 0.0) {
        summary.work_lane_occupancy = totals.useful_cycles / totals.physical_work_cycles;
    }
    // This spreads useful work over every tile of the report for the covered span: 600 useful
    // cycles over 100 phase cycles on 8 tiles gives 0.75.
    if (totals.estimated_work_cycles > 0 && summary.phase_cycles > 0 && report_tile_count > 0) {
        summary.device_useful_utilization =
            totals.useful_cycles / (phase_cycles * static_cast<double>(report_tile_count));
    }
    if (summary.sample_count > 0) {
        // The mean is taken over the cropped durations, for example a work of 900 over 3 samples
        // gives 300.
        summary.mean_cycles =
            static_cast<double>(summary.work_cycles) / static_cast<double>(summary.sample_count);
    }
    summary.p50_cycles = durations.ranks.median;
    summary.p95_cycles = durations.ranks.p95;
    summary.maximum_cycles = durations.highest;
    summary.first_offset = totals.first_offset;
    summary.last_offset = totals.last_offset;
    return summary;
}

}  // namespace

std::vector<GroupSummary> ordered_summaries(GroupTable& table, const Query& query,
                                            bool unique_tiles, bool pairs_repeat,
                                            std::uint64_t report_tile_count,
                                            std::uint64_t clock_hz) {
    std::vector<GroupSummary> summaries;
    summaries.reserve(table.groups.size());
    std::vector<std::uint32_t> scratch;
    for (auto& group : table.groups) {
        summaries.push_back(summarize_group(std::move(group.name), group.totals, unique_tiles,
                                            pairs_repeat, report_tile_count, clock_hz, scratch));
    }
    // Names are unique, so the order is total.
    std::sort(summaries.begin(), summaries.end(),
              [&](const GroupSummary& left, const GroupSummary& right) {
                  return compare_groups(query.sort_by, left, right) < 0;
              });
    // The limit is applied after sorting, so the first groups in query order are the ones kept; a
    // limit at or above the count keeps them all.
    if (query.limit && *query.limit < summaries.size()) {
        summaries.resize(static_cast<std::size_t>(*query.limit));
    }
    return summaries;
}

}  // namespace quarn_profile::detail::query_pass
