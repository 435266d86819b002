// The properties every critical path report keeps, whatever the profile: the
// unit tests check them on random profiles and the fuzzer on decoded bytes.
#pragma once

#include <cstdint>
#include <numeric>

#include "quarn_profile/critical_path.hpp"

namespace quarn_test {

// The first property `report` breaks, or nullptr when it keeps them all.
// `tile_count` is the number of tiles of the profile it was made from.
inline const char* broken_property(const quarn_profile::CriticalPathReport& report,
                                   std::size_t tile_count, std::uint64_t timeline_start = 0) {
    using quarn_profile::DelayCategoryKind;
    const auto& barriers = report.barriers;
    const auto& table = report.arrivals;
    // The size test comes first, so front() and back() are never reached on an empty row_begin. A
    // well-formed table starts at 0 and its last bound equals the entry count.
    if (table.row_begin.size() != barriers.size() + 1 || table.row_begin.front() != 0 ||
        table.row_begin.back() != table.entries.size()) {
        return "the arrival table has one row per barrier";
    }
    if (report.tiles.size() != tile_count) {
        return "every tile of the profile has a row";
    }
    // These are run-wide sums over every barrier, checked after the loops against the tile rows,
    // the run totals and the categories. total_wait gathers slack, spreads gathers each release
    // less its first arrival, and times_last sums the tiles' late counts.
    std::uint64_t total_wait = 0;
    std::uint64_t spreads = 0;
    std::uint64_t times_last = 0;
    for (std::size_t b = 0; b < barriers.size(); ++b) {
        const auto& barrier = barriers[b];
        // Equal releases pass; only a release earlier than the one before it fails.
        if (b > 0 && barriers[b - 1].release > barrier.release) {
            return "barriers come in release order";
        }
        // A zero-tile barrier fails here, so every row that reaches the entry loop has at least
        // one entry.
        if (barrier.tiles != table.row_begin[b + 1] - table.row_begin[b] || barrier.tiles == 0) {
            return "a barrier's tiles are its row of the arrival table";
        }
        std::uint64_t wait = 0;
        bool late_found = false;
        for (std::size_t e = table.row_begin[b]; e < table.row_begin[b + 1]; ++e) {
            const auto& entry = table.entries[e];
            // Keeping each arrival inside [first_arrival, release] also keeps the subtractions
            // below, for lateness and slack, from wrapping.
            if (entry.arrival > barrier.release || entry.arrival < barrier.first_arrival) {
                return "slack is never negative and lateness never below 0";
            }
            // For example, a first arrival of 50 and an arrival of 70 need a lateness of 20.
            if (entry.lateness_cycles != entry.arrival - barrier.first_arrival) {
                return "lateness is the arrival less the first arrival";
            }
            // Strictly rising tile indices also rule out a tile listed twice in one row.
            if (e > table.row_begin[b] && table.entries[e - 1].tile >= entry.tile) {
                return "a row lists its tiles in profile order";
            }
            // late_found stops the check after the first entry at the release, so later entries
            // that tie with it are not compared with late_tile.
            if (!late_found && entry.arrival == barrier.release) {
                // Of equal arrivals, the tile listed first is the late one.
                if (report.tiles[entry.tile].physical_tile != barrier.late_tile) {
                    return "the late tile is the first to arrive at the release";
                }
                late_found = true;
            }
            wait += barrier.release - entry.arrival;
        }
        if (!late_found) {
            return "the late tile arrived at the release";
        }
        if (wait != barrier.total_wait_cycles) {
            return "the total wait is the sum of the slack";
        }
        std::uint64_t costs = 0;
        for (std::size_t c = 0; c < barrier.delay_costs.size(); ++c) {
            costs += barrier.delay_costs[c].cycles;
            // Equal neighbouring costs pass; a zero cost, or one larger than the cost before it,
            // fails.
            if (barrier.delay_costs[c].cycles == 0 ||
                (c > 0 && barrier.delay_costs[c - 1].cycles < barrier.delay_costs[c].cycles)) {
                return "a barrier lists its non-zero costs costliest first";
            }
        }
        if (costs != barrier.total_wait_cycles) {
            return "a barrier's delay costs add up to its total wait";
        }
        if (barrier.barrier_delay_cycles > barrier.release - barrier.first_arrival) {
            return "the barrier delay is at most the arrival spread";
        }
        total_wait += wait;
        spreads += barrier.release - barrier.first_arrival;
    }
    std::uint64_t caused = 0;
    for (const auto& tile : report.tiles) {
        caused += tile.caused_wait_cycles;
        times_last += tile.times_last;
        if (tile.mean_slack_cycles.has_value() != (tile.barriers > 0)) {
            return "a tile has a mean slack exactly when it took part in a barrier";
        }
    }
    // The tiles' times_last must sum to the barrier count, and their caused waits to the slack
    // gathered over the barriers.
    if (times_last != barriers.size() || caused != total_wait) {
        return "every barrier has one late tile, which caused its wait";
    }
    // The path is measured from timeline_start and clamped at zero. A last release of 140 with a
    // start of 70 must give 70; no barriers, or a last release at or before the start, must give
    // 0.
    const std::uint64_t last = barriers.empty() ? 0 : barriers.back().release;
    if (report.run.critical_path_cycles != (last > timeline_start ? last - timeline_start : 0)) {
        return "the critical path is as long as the last release";
    }
    if (report.run.total_wait_cycles != total_wait || report.run.barriers != barriers.size()) {
        return "the run totals the barriers";
    }
    std::uint64_t category_costs = 0;
    std::uint64_t category_path = 0;
    for (const auto& category : report.categories) {
        category_costs += category.delay_cost_cycles;
        category_path += category.critical_path_cycles;
        // Only Kernel categories may carry a saving; exchange and other categories must leave it
        // empty.
        const bool kernel = category.category.kind == DelayCategoryKind::Kernel;
        if (category.what_if_saving_cycles.has_value() != kernel) {
            return "kernels, and only kernels, have a what-if saving";
        }
        // Only the late tile's excess over the median can come off a
        // release, and never past the barrier's first arrival.
        if (kernel && (*category.what_if_saving_cycles > category.critical_path_cycles ||
                       *category.what_if_saving_cycles > spreads)) {
            return "a kernel's saving is at most its critical-path cycles and the arrival spreads";
        }
    }
    if (category_costs != total_wait) {
        return "the categories' delay costs add up to the total wait";
    }
    // The categories' critical-path cycles may add up to more than the run's path but never to
    // less.
    if (category_path < report.run.critical_path_cycles) {
        return "the categories cover the critical path";
    }
    return nullptr;
}

}  // namespace quarn_test
