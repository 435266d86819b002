/*
 * Builds a grid of compute cycles with tiles as rows and compute supersteps, keyed by epoch and
 * phase, as columns, folded into at most the limit's number of row and column bins. A first pass
 * collects the sorted set of superstep keys that any compute sample names. bin_starts then cuts
 * tiles and supersteps into contiguous bins. A second pass sums each tile's cropped compute cycles
 * per superstep and folds each cell into its block's total, minimum and maximum. Both profile
 * forms share one template.
 */
#include "quarn_profile/tile_work.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "profile_form.hpp"

namespace quarn_profile {

namespace {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;

// The two facts the grid reads of a step: whether it is compute, and which superstep it falls in.
struct CellFacts {
    bool compute = false;
    SuperstepKey key;
};

CellFacts cell_facts(const ProfileStep& step) {
    return {step.kind == StepKind::Compute, {step.epoch, step.phase}};
}

// Which bin each item falls in, for the bins of `starts` over `items` items.
std::vector<std::uint64_t> bin_of_items(const std::vector<std::uint64_t>& starts,
                                        std::uint64_t items) {
    // Each bin fills from its start up to the next start, the last up to `items`; starts {0, 2, 5}
    // over 8 items give 0, 0, 1, 1, 1, 2, 2, 2.
    std::vector<std::uint64_t> bins(static_cast<std::size_t>(items));
    for (std::size_t bin = 0; bin < starts.size(); ++bin) {
        const std::uint64_t end = bin + 1 < starts.size() ? starts[bin + 1] : items;
        std::fill(bins.begin() + static_cast<std::ptrdiff_t>(starts[bin]),
                  bins.begin() + static_cast<std::ptrdiff_t>(end), bin);
    }
    return bins;
}

template <typename Profile>
TileWorkGrid grid_of(const Profile& profile, const Timeline& timeline, const GridLimits& limits) {
    TileWorkGrid grid;
    auto facts = detail::step_facts<CellFacts>(profile, cell_facts);

    // Consecutive samples of a tile mostly share a superstep, so the set is
    // touched about once per superstep and tile rather than once per sample.
    std::set<SuperstepKey> keys;
    for (const auto& tile : profile.tiles) {
        grid.physical_tiles.push_back(tile.physical_tile);
        // Reset per tile, so each tile's first compute sample always reaches the set.
        std::optional<SuperstepKey> last;
        for (const auto& sample : tile.samples) {
            auto&& fact = facts(sample);
            if (fact.compute && fact.key != last) {
                keys.insert(fact.key);
                last = fact.key;
            }
        }
    }
    // A std::set iterates in ascending order, so `supersteps` is sorted, which the lower_bound
    // below needs.
    grid.supersteps.assign(keys.begin(), keys.end());
    const std::uint64_t tiles = grid.physical_tiles.size();
    const std::uint64_t columns = grid.supersteps.size();
    grid.row_starts = bin_starts(tiles, limits.rows);
    grid.column_starts = bin_starts(columns, limits.columns);
    // With no tiles or no compute supersteps, the starts stay as computed and no blocks are made.
    if (tiles == 0 || columns == 0) {
        return grid;
    }
    const std::vector<std::uint64_t> row_bin = bin_of_items(grid.row_starts, tiles);
    const std::vector<std::uint64_t> column_bin = bin_of_items(grid.column_starts, columns);
    const std::size_t bins_across = grid.column_starts.size();
    // The minimum starts at the largest value so that the first cell folded in replaces it; every
    // bin holds at least one item, so every block receives cells.
    grid.blocks.assign(grid.row_starts.size() * bins_across,
                       WorkBlock{0, std::numeric_limits<std::uint64_t>::max(), 0});

    std::vector<std::uint64_t> cells(static_cast<std::size_t>(columns));
    for (std::size_t t = 0; t < profile.tiles.size(); ++t) {
        // A superstep this tile never computes in stays 0 and still counts toward its block's
        // minimum.
        std::fill(cells.begin(), cells.end(), 0);
        for (const auto& sample : profile.tiles[t].samples) {
            auto&& fact = facts(sample);
            if (!fact.compute) {
                continue;
            }
            // Every compute key was inserted in the first pass, so this finds the key itself
            // rather than an insertion point.
            const auto column =
                std::lower_bound(grid.supersteps.begin(), grid.supersteps.end(), fact.key) -
                grid.supersteps.begin();
            // Only the part of the sample that place_interval reports as lying within the
            // timeline's crop is added.
            cells[static_cast<std::size_t>(column)] +=
                place_interval(sample.start_cycle, duration(sample), timeline.origin, timeline.crop)
                    .cropped_duration;
        }
        WorkBlock* row = grid.blocks.data() + row_bin[t] * bins_across;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            WorkBlock& block = row[column_bin[c]];
            block.work_cycles += cells[c];
            block.minimum_cycles = std::min(block.minimum_cycles, cells[c]);
            block.maximum_cycles = std::max(block.maximum_cycles, cells[c]);
        }
    }
    return grid;
}

}  // namespace

std::vector<std::uint64_t> bin_starts(std::uint64_t items, std::uint64_t limit) {
    // A limit of 0 is read as 1, and there are never more bins than items; 10 items with limit 4
    // give starts 0, 2, 5, 7.
    const std::uint64_t bins = std::min(items, std::max<std::uint64_t>(limit, 1));
    std::vector<std::uint64_t> starts;
    starts.reserve(static_cast<std::size_t>(bins));
    for (std::uint64_t bin = 0; bin < bins; ++bin) {
        // Items and bins both fit 2^32 in any profile that fits in memory, so
        // the product does not overflow.
        starts.push_back(bin * items / bins);
    }
    return starts;
}

TileWorkGrid tile_superstep_work(const CompactProfile& profile, const Timeline& timeline,
                                 const GridLimits& limits) {
    return grid_of(profile, timeline, limits);
}

TileWorkGrid tile_superstep_work(const ProfileReport& report, const Timeline& timeline,
                                 const GridLimits& limits) {
    return grid_of(report, timeline, limits);
}

}  // namespace quarn_profile
