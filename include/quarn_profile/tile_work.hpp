// Compute work per tile and superstep, for a heatmap of a run.
//
// A cell is one tile in one superstep: the cycles of that tile's compute
// samples whose step names the superstep's (epoch, phase). Runs of thousands
// of tiles and supersteps have millions of cells, more than a picture shows
// or a page carries, so cells are folded into at most a chosen number of
// blocks, each with the sum, least and greatest of its cells.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "quarn_package/profile.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_profile {

// A superstep as its compute steps name it.
struct SuperstepKey {
    std::uint32_t epoch = 0;
    std::uint32_t phase = 0;

    friend auto operator<=>(const SuperstepKey&, const SuperstepKey&) = default;
};

// The cells of one block of the grid, in cycles. Every block holds at least
// one cell; a cell in which the tile ran no compute counts as 0.
struct WorkBlock {
    std::uint64_t work_cycles = 0;     // summed over the block's cells
    std::uint64_t minimum_cycles = 0;  // the least cell
    std::uint64_t maximum_cycles = 0;  // the greatest cell

    friend bool operator==(const WorkBlock&, const WorkBlock&) = default;
};

// How many blocks the grid may have each way; a value of 0 counts as 1.
struct GridLimits {
    std::uint64_t rows = 96;
    std::uint64_t columns = 192;
};

// Tiles (rows) by supersteps (columns), folded into blocks.
//
// Rows are the profile's tiles in profile order, columns the supersteps in
// (epoch, phase) order. With n items and a limit of L, there are B = min(n, L)
// bins and bin b starts at item floor(b * n / B) (bins differ in size by at
// most one item, none is empty). `row_starts` and `column_starts` hold the
// first item of each bin; a bin ends where the next starts, the last at the
// item count. `blocks` has one entry per (row bin, column bin), row-major.
// Without tiles or without supersteps, `blocks` is empty.
struct TileWorkGrid {
    std::vector<std::uint32_t> physical_tiles;  // one per tile, in profile order
    std::vector<SuperstepKey> supersteps;       // every column
    std::vector<std::uint64_t> row_starts;
    std::vector<std::uint64_t> column_starts;
    std::vector<WorkBlock> blocks;

    friend bool operator==(const TileWorkGrid&, const TileWorkGrid&) = default;
};

// The compute work of every tile in every superstep of `profile`, placed on
// `timeline`: a sample counts with its length after the crop (0 when it lies
// wholly inside the crop), so that a cell agrees with the offsets of
// `phase_work` and `query` on that timeline. Every compute sample counts,
// whatever its kernel or annotations; the supersteps are the (epoch, phase)
// pairs of the compute samples present, also those that the crop empties.
// Throws std::out_of_range when a sample's step index is out of range.
TileWorkGrid tile_superstep_work(const quarn_package::profile::CompactProfile& profile,
                                 const Timeline& timeline, const GridLimits& limits = {});

// The same for the per-sample form; equal to the compact form's result on
// `compact(report)`.
TileWorkGrid tile_superstep_work(const quarn_package::profile::ProfileReport& report,
                                 const Timeline& timeline, const GridLimits& limits = {});

// The first item of each of the min(`items`, `limit`) bins that `items`
// items fold into (see `TileWorkGrid`); empty when `items` is 0. A `limit`
// of 0 counts as 1.
std::vector<std::uint64_t> bin_starts(std::uint64_t items, std::uint64_t limit);

}  // namespace quarn_profile
