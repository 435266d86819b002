/*
 * Checks that tile_superstep_work sums compute cycles into a grid whose rows are the report's
 * tiles and whose columns are the (epoch, phase) supersteps that hold compute, folded into blocks
 * whose bounds come from bin_starts. A hand-built report traces the crop and a wrapped counter
 * cell by cell, and an empty case pins the degenerate shapes. A random test rebuilds every block
 * from place_sample and compares it with the output for both the expanded and the compacted
 * profile.
 */
#include "quarn_profile/tile_work.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

#include "profile_builder.hpp"
#include "quarn_profile/compact.hpp"
#include "random_profile.hpp"

namespace {

using quarn_profile::analysis_timeline;
using quarn_profile::bin_starts;
using quarn_profile::GridLimits;
using quarn_profile::SuperstepKey;
using quarn_profile::tile_superstep_work;
using quarn_profile::TileWorkGrid;
using quarn_profile::WorkBlock;
using quarn_test::pick;
using quarn_test::ProfileReport;
using quarn_test::random_report;
using quarn_test::RandomProfileShape;
using quarn_test::sample;
using quarn_test::StepKind;

TEST(BinStarts, SplitsItemsIntoNearlyEqualNonEmptyBins) {
    struct Case {
        std::uint64_t items;
        std::uint64_t limit;
        std::vector<std::uint64_t> starts;
    };
    // Every start here equals floor(i * items / bins), where bins is the smaller of items and
    // limit: 10 into 4 gives 0, 2.5→2, 5 and 7.5→7, so bins of 2, 3, 2 and 3. A limit of 0 still
    // gives one bin, and 0 items give none.
    const Case cases[] = {
        {0, 5, {}},
        {3, 5, {0, 1, 2}},
        {3, 0, {0}},
        {10, 4, {0, 2, 5, 7}},
        {7, 7, {0, 1, 2, 3, 4, 5, 6}},
        {1472, 1, {0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bin_starts(c.items, c.limit), c.starts) << c.items << " into " << c.limit;
    }
}

// Tile 5 starts 10 cycles late, so the crop is 10: tile 7's first compute
// loses 10 of its 30 cycles, and its wrapped sample keeps its true length.
TEST(TileSuperstepWork, SumsComputeCyclesPerTileAndStepPhaseAfterTheCrop) {
    ProfileReport report;
    // Samples take kind, start, end, phase and epoch. Tile 7's first compute runs from 4294967290
    // to 24, which is 30 cycles across the wrap, and that start becomes the origin.
    report.tiles.push_back(
        {7,
         {sample(StepKind::Compute, 4294967290U, 24, 1, 0),
          sample(StepKind::Exchange, 24, 30, 1, 0), sample(StepKind::Compute, 30, 35, 2, 0),
          sample(StepKind::Compute, 35, 40, 1, 1)}});
    report.tiles.push_back(
        {5,
         {sample(StepKind::Compute, 4, 14, 1, 0), sample(StepKind::Synchronization, 14, 30, 1, 0),
          sample(StepKind::Compute, 30, 33, 2, 0)}});
    report.tiles.push_back({9, {}});

    // With false the 10-cycle entry span is cropped, so tile 7's first compute keeps 20 of its 30
    // cycles. Tile 5's compute moves from raw offsets 10–20 to 0–10 and keeps all 10 cycles.
    const TileWorkGrid cropped = tile_superstep_work(report, analysis_timeline(report, false));
    // Rows follow the report's tile order, not sorted physical numbers, and tile 9 keeps a row
    // even though it has no samples.
    EXPECT_EQ(cropped.physical_tiles, (std::vector<std::uint32_t>{7, 5, 9}));
    // Columns are the supersteps that hold compute, sorted by epoch then phase; exchange and
    // synchronization samples add none.
    EXPECT_EQ(cropped.supersteps, (std::vector<SuperstepKey>{{0, 1}, {0, 2}, {1, 1}}));
    EXPECT_EQ(cropped.row_starts, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(cropped.column_starts, (std::vector<std::uint64_t>{0, 1, 2}));
    const auto cells = [](const TileWorkGrid& grid) {
        std::vector<std::uint64_t> values;
        for (const WorkBlock& block : grid.blocks) {
            // Each block here holds one cell, so its least and greatest values equal its sum.
            EXPECT_EQ(block.minimum_cycles, block.work_cycles);
            EXPECT_EQ(block.maximum_cycles, block.work_cycles);
            values.push_back(block.work_cycles);
        }
        return values;
    };
    // Read row-major, tile 7 gives 20, 5 and 5; tile 5 gives 10, 3 and 0 for superstep {1, 1};
    // tile 9 gives zeros. The shared clock below keeps tile 7's full 30.
    EXPECT_EQ(cells(cropped), (std::vector<std::uint64_t>{20, 5, 5, 10, 3, 0, 0, 0, 0}));
    EXPECT_EQ(cells(tile_superstep_work(report, analysis_timeline(report, true))),
              (std::vector<std::uint64_t>{30, 5, 5, 10, 3, 0, 0, 0, 0}));

    // Folded into one block: the sum, least and greatest cell of all nine.
    const TileWorkGrid one = tile_superstep_work(report, analysis_timeline(report, false), {1, 1});
    // Fields are work, least and greatest: 20+5+5+10+3 = 43, and the least is 0 from tile 9's row.
    EXPECT_EQ(one.blocks, (std::vector<WorkBlock>{{43, 0, 20}}));
}

TEST(TileSuperstepWork, IsEmptyWithoutTilesOrCompute) {
    ProfileReport report;
    // A default timeline is enough here because nothing is placed.
    EXPECT_TRUE(tile_superstep_work(report, {}).blocks.empty());
    // A tile with only exchange keeps its row but adds no superstep, so the grid has no columns
    // and no blocks.
    report.tiles.push_back({3, {sample(StepKind::Exchange, 0, 10)}});
    const TileWorkGrid grid = tile_superstep_work(report, {});
    EXPECT_EQ(grid.physical_tiles, (std::vector<std::uint32_t>{3}));
    EXPECT_TRUE(grid.supersteps.empty());
    EXPECT_TRUE(grid.blocks.empty());
}

// The cells, stated plainly from the samples, folded block by block, against
// the function on both forms.
TEST(TileSuperstepWork, AgreesWithAPlainModelOnRandomProfiles) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 400; ++round) {
        RandomProfileShape shape;
        shape.max_tiles = 9;
        shape.epochs = 3;
        shape.phases = 4;
        const ProfileReport run = random_report(rng, shape);
        // The timeline is cropped or shared at random, and limits of 0 are drawn to exercise the
        // one-bin case.
        const auto timeline = analysis_timeline(run, pick(rng, 0, 1) == 0);
        const GridLimits limits{pick(rng, 0, 6), pick(rng, 0, 8)};

        // Keys are superstep then tile index, meaning the position in run.tiles and not the
        // physical number. std::map keeps the supersteps sorted, which is the expected column
        // order.
        std::map<SuperstepKey, std::map<std::size_t, std::uint64_t>> cells;
        for (std::size_t t = 0; t < run.tiles.size(); ++t) {
            for (const auto& s : run.tiles[t].samples) {
                if (s.step.kind == StepKind::Compute) {
                    const auto at =
                        quarn_profile::detail::place_sample(s, timeline.origin, timeline.crop);
                    // Only the cropped part of each sample counts, and samples of the same tile
                    // and superstep add up.
                    cells[{s.step.epoch, s.step.phase}][t] += at.end - at.offset;
                }
            }
        }
        std::vector<SuperstepKey> keys;
        for (const auto& entry : cells) {
            keys.push_back(entry.first);
        }
        const auto rows = bin_starts(run.tiles.size(), limits.rows);
        const auto columns = bin_starts(keys.size(), limits.columns);
        std::vector<WorkBlock> expected;
        // With no compute superstep no block is expected at all, even though rows exist.
        for (std::size_t r = 0; r < rows.size() && !keys.empty(); ++r) {
            const std::uint64_t row_end = r + 1 < rows.size() ? rows[r + 1] : run.tiles.size();
            for (std::size_t c = 0; c < columns.size(); ++c) {
                const std::uint64_t column_end =
                    c + 1 < columns.size() ? columns[c + 1] : keys.size();
                // The least starts at UINT64_MAX so the first cell replaces it. A tile with no
                // compute in a superstep counts as 0, which can make the least 0.
                WorkBlock block{0, UINT64_MAX, 0};
                for (auto t = rows[r]; t < row_end; ++t) {
                    for (auto k = columns[c]; k < column_end; ++k) {
                        const auto& column = cells[keys[k]];
                        const auto found = column.find(t);
                        const std::uint64_t value = found == column.end() ? 0 : found->second;
                        block.work_cycles += value;
                        block.minimum_cycles = std::min(block.minimum_cycles, value);
                        block.maximum_cycles = std::max(block.maximum_cycles, value);
                    }
                }
                expected.push_back(block);
            }
        }

        const TileWorkGrid grid = tile_superstep_work(run, timeline, limits);
        ASSERT_EQ(grid.supersteps, keys) << "round " << round;
        ASSERT_EQ(grid.row_starts, rows) << "round " << round;
        ASSERT_EQ(grid.column_starts, columns) << "round " << round;
        ASSERT_EQ(grid.blocks, expected) << "round " << round;
        ASSERT_EQ(tile_superstep_work(quarn_profile::compact(run), timeline, limits), grid)
            << "round " << round;
    }
}

}  // namespace
