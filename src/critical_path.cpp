#include "quarn_profile/critical_path.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "critical_path/apportion.hpp"
#include "critical_path/barrier_arrivals.hpp"
#include "critical_path/path_facts.hpp"
#include "critical_path/superstep_activity.hpp"
#include "critical_path/what_if.hpp"
#include "prefetch.hpp"
#include "profile_form.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;

namespace {

// After the arrivals, the supersteps are measured in blocks of barriers in
// release order: first each barrier's late tile, then every tile against it,
// each tile picking up where the previous block left it. A block's totals
// stay in cache while the tiles stream through, and a superstep's samples
// lie just before the arrival that closes it, so on a tile whose samples are
// in order only those are read. The supersteps of any other tile are worked
// out beforehand by sorting its samples.

using detail::ArrivalRecord;
using detail::BarrierArrivals;
using detail::BarrierArrivalTally;
using detail::KernelCycles;
using detail::PathFacts;
using detail::PathNames;
using detail::SuperstepActivity;
using detail::SuperstepWindow;

// Barriers measured together: their totals (a few cache lines each) stay in
// the first-level cache while every tile's supersteps go by.
constexpr std::size_t block_barriers = 32;

// One category's figures summed over the barriers.
struct CategoryTotals {
    bool seen = false;
    std::uint64_t delay = 0;
    std::uint64_t path = 0;
    double mean = 0.0;
    std::uint64_t saving = 0;
};

// One barrier of the block being measured.
struct Superstep {
    // The late tile's kernels (ids) in name order: the columns a tile's
    // cycles are compared in, followed by exchange and other, which is
    // category order.
    std::vector<std::uint32_t> columns;
    std::vector<std::uint64_t> late;   // the late tile's cycles per column
    std::vector<std::uint64_t> costs;  // the delay costs per column
    // The cycles of the kernels outside `columns`, summed over the
    // barrier's tiles, as met; rare, since a late tile mostly runs what the
    // others run.
    std::vector<KernelCycles> others;
    std::uint64_t exchange_sum = 0;
    std::uint64_t other_sum = 0;
    std::uint64_t total_wait = 0;
    // The cycles of the barrier's `slot`-th tile in kernel column `c` at
    // `slot * columns + c`, for the what-if.
    std::vector<std::uint64_t> column_cycles;
    // The barrier's figures, kept beside its totals.
    std::uint64_t start = 0;
    std::uint64_t release = 0;
    std::uint64_t first_arrival = 0;
    std::size_t row = 0;       // its first entry in the arrival table
    std::uint32_t filled = 0;  // tiles measured so far
};

// The activities of the supersteps of every tile whose samples are out of
// order, by record.
template <typename Profile, typename Facts>
std::vector<SuperstepActivity> merge_unordered_tiles(const Profile& profile, Facts& facts,
                                                     const BarrierArrivals& arrivals,
                                                     const Timeline& base,
                                                     std::vector<std::size_t>& merged_begin) {
    std::vector<SuperstepActivity> merged;
    merged_begin.assign(profile.tiles.size(), 0);
    std::vector<SuperstepWindow> windows;
    for (std::size_t visit = 0; visit < profile.tiles.size(); ++visit) {
        if (arrivals.ordered[visit]) {
            continue;
        }
        const std::size_t first = arrivals.tile_begin[visit];
        const std::size_t last = arrivals.tile_begin[visit + 1];
        merged_begin[visit] = merged.size();
        merged.resize(merged.size() + (last - first));
        windows.clear();
        // By rank, so by start: a tile's non-empty supersteps are disjoint,
        // each ending at its arrival, at or before the release that starts
        // the next.
        for (std::size_t r = first; r < last; ++r) {
            const ArrivalRecord& record = arrivals.records[r];
            const std::uint64_t start = arrivals.start[record.rank];
            if (record.arrival > start) {
                windows.push_back(
                    SuperstepWindow{start, record.arrival, merged_begin[visit] + r - first});
            }
        }
        detail::merge_supersteps(facts, profile.tiles[visit], base,
                                 std::span<const SuperstepWindow>(windows),
                                 std::span<SuperstepActivity>(merged));
    }
    return merged;
}

template <typename Profile, typename Facts, typename Categories>
class Analysis {
  public:
    Analysis(const Profile& profile, Facts& facts, Categories categories, PathNames& names,
             const Timeline& base, BarrierArrivals& arrivals)
        : profile_(profile),
          categories_(categories),
          names_(names),
          base_(base),
          arrivals_(arrivals),
          merged_(merge_unordered_tiles(profile, facts, arrivals, base, merged_begin_)),
          cursors_(arrivals.tile_begin.begin(), arrivals.tile_begin.end() - 1),
          block_(block_barriers) {}

    CriticalPathReport report(std::uint64_t timeline_start) {
        CriticalPathReport result;
        kernels_.assign(names_.kernel_count(), CategoryTotals{});
        result.tiles.resize(profile_.tiles.size());
        for (std::size_t visit = 0; visit < profile_.tiles.size(); ++visit) {
            result.tiles[visit].physical_tile = profile_.tiles[visit].physical_tile;
        }
        ArrivalTable& table = result.arrivals;
        table.row_begin.reserve(arrivals_.size() + 1);
        for (std::size_t rank = 0; rank < arrivals_.size(); ++rank) {
            table.row_begin.push_back(table.row_begin.back() + arrivals_.tallies[rank].tiles);
        }
        table.entries.resize(table.row_begin.back());
        result.barriers.reserve(arrivals_.size());
        for (std::size_t first = 0; first < arrivals_.size(); first += block_barriers) {
            const std::size_t last = std::min(arrivals_.size(), first + block_barriers);
            for (std::size_t rank = first; rank < last; ++rank) {
                measure_late_tile(rank, block_[rank - first], table);
            }
            measure_tiles(first, last, table, result.tiles);
            for (std::size_t rank = first; rank < last; ++rank) {
                result.barriers.push_back(finish_barrier(rank, block_[rank - first], result));
            }
        }
        result.categories = categories();
        for (TileDelay& tile : result.tiles) {
            if (tile.barriers > 0) {
                tile.mean_slack_cycles =
                    static_cast<double>(tile.slack_cycles) / static_cast<double>(tile.barriers);
            }
        }

        RunDelay& run = result.run;
        run.barriers = result.barriers.size();
        for (const TileDelay& tile : result.tiles) {
            run.tiles += tile.barriers > 0 ? 1U : 0U;
        }
        for (const BarrierDelay& barrier : result.barriers) {
            run.total_wait_cycles += barrier.total_wait_cycles;
        }
        if (!result.barriers.empty() && result.barriers.back().release > timeline_start) {
            run.critical_path_cycles = result.barriers.back().release - timeline_start;
        }
        run.tile_cycles = run.critical_path_cycles * run.tiles;
        if (run.tile_cycles != 0) {
            run.wait_share =
                static_cast<double>(run.total_wait_cycles) / static_cast<double>(run.tile_cycles);
        }
        return result;
    }

  private:
    // The activity of tile `visit` in the superstep its record `r` closes.
    const SuperstepActivity& activity_of(std::size_t visit, std::size_t r) {
        if (!arrivals_.ordered[visit]) {
            return merged_[merged_begin_[visit] + r - arrivals_.tile_begin[visit]];
        }
        const ArrivalRecord& record = arrivals_.records[r];
        detail::walk_superstep(categories_, profile_.tiles[visit], record.position,
                               arrivals_.start[record.rank], record.arrival, base_, walked_);
        return walked_;
    }

    static std::uint64_t cycles_of(const SuperstepActivity& activity, std::uint32_t kernel) {
        for (const KernelCycles& entry : activity.kernels) {
            if (entry.kernel == kernel) {
                return entry.cycles;
            }
        }
        return 0;
    }

    // The cycles of the window from `step`'s start to `arrival`.
    static std::uint64_t window(const Superstep& step, std::uint64_t arrival) noexcept {
        return arrival > step.start ? arrival - step.start : 0;
    }

    void measure_late_tile(std::size_t rank, Superstep& step, const ArrivalTable& table) {
        const BarrierArrivalTally& tally = arrivals_.tallies[rank];
        step.start = arrivals_.start[rank];
        step.release = tally.release();
        step.first_arrival = tally.tally.first_entry;
        step.row = table.row_begin[rank];
        const std::size_t visit = tally.late_visit();
        // The late tile's record of this barrier: its records are by rank.
        const auto first =
            arrivals_.records.begin() + static_cast<std::ptrdiff_t>(arrivals_.tile_begin[visit]);
        const auto last = arrivals_.records.begin() +
                          static_cast<std::ptrdiff_t>(arrivals_.tile_begin[visit + 1]);
        const auto record = std::lower_bound(
            first, last, rank,
            [](const ArrivalRecord& left, std::size_t wanted) { return left.rank < wanted; });
        const SuperstepActivity& activity =
            activity_of(visit, static_cast<std::size_t>(record - arrivals_.records.begin()));
        step.columns.clear();
        for (const KernelCycles& kernel : activity.kernels) {
            step.columns.push_back(kernel.kernel);
        }
        std::sort(step.columns.begin(), step.columns.end(),
                  [&](std::uint32_t left, std::uint32_t right) {
                      return names_.kernel(left) < names_.kernel(right);
                  });
        const std::size_t columns = step.columns.size();
        step.late.assign(columns + 2, 0);
        step.others.clear();
        for (std::size_t c = 0; c < columns; ++c) {
            step.late[c] = cycles_of(activity, step.columns[c]);
        }
        step.late[columns] = activity.exchange;
        step.late[columns + 1] = activity.other(window(step, record->arrival));
        step.costs.assign(columns + 2, 0);
        step.exchange_sum = 0;
        step.other_sum = 0;
        step.total_wait = 0;
        // Every tile's row is written in full.
        step.column_cycles.resize(std::size_t{tally.tiles} * columns);
        step.filled = 0;
        own_.resize(std::max(own_.size(), columns + 2));
    }

    // Every tile's supersteps of the barriers ranked `first` up to `last`.
    void measure_tiles(std::size_t first, std::size_t last, ArrivalTable& table,
                       std::vector<TileDelay>& tiles) {
        const std::size_t count = profile_.tiles.size();
        for (std::size_t visit = 0; visit < count; ++visit) {
            if (visit + 1 < count) {
                // The next tile's next superstep lies far away in memory.
                const std::size_t next = cursors_[visit + 1];
                if (next < arrivals_.tile_begin[visit + 2] && arrivals_.ordered[visit + 1]) {
                    detail::prefetch_back(
                        profile_.tiles[visit + 1].samples.data() + arrivals_.records[next].position,
                        4);
                }
            }
            std::size_t& cursor = cursors_[visit];
            const std::size_t end = arrivals_.tile_begin[visit + 1];
            TileDelay& tile = tiles[visit];
            for (; cursor < end && arrivals_.records[cursor].rank < last; ++cursor) {
                const ArrivalRecord& record = arrivals_.records[cursor];
                Superstep& step = block_[record.rank - first];
                table.entries[step.row + step.filled] =
                    TileArrival{static_cast<std::uint32_t>(visit), record.arrival,
                                static_cast<std::uint32_t>(record.arrival - step.first_arrival)};
                settle(record, step, activity_of(visit, cursor), tile);
                ++step.filled;
            }
        }
    }

    static void add_other_kernel(Superstep& step, const KernelCycles& kernel) {
        for (KernelCycles& entry : step.others) {
            if (entry.kernel == kernel.kernel) {
                entry.cycles += kernel.cycles;
                return;
            }
        }
        step.others.push_back(kernel);
    }

    void settle(const ArrivalRecord& record, Superstep& step, const SuperstepActivity& activity,
                TileDelay& tile) {
        const std::size_t columns = step.columns.size();
        std::uint64_t* const own = own_.data();
        std::fill_n(own, columns, std::uint64_t{0});
        for (const KernelCycles& kernel : activity.kernels) {
            // A superstep runs few kernels: a search beats an index.
            std::size_t c = 0;
            while (c < columns && step.columns[c] != kernel.kernel) {
                ++c;
            }
            if (c < columns) {
                own[c] = kernel.cycles;
            } else {
                add_other_kernel(step, kernel);
            }
        }
        std::uint64_t* const row = step.column_cycles.data() + std::size_t{step.filled} * columns;
        for (std::size_t c = 0; c < columns; ++c) {
            row[c] = own[c];
        }
        own[columns] = activity.exchange;
        own[columns + 1] = activity.other(window(step, record.arrival));
        step.exchange_sum += own[columns];
        step.other_sum += own[columns + 1];

        const std::uint64_t slack = step.release - record.arrival;
        step.total_wait += slack;
        ++tile.barriers;
        tile.slack_cycles += slack;
        if (slack == 0) {
            return;
        }
        const std::uint64_t* const late = step.late.data();
        std::uint64_t excess_sum = 0;
        std::size_t weighted = 0;
        std::size_t only = 0;
        for (std::size_t c = 0; c < columns + 2; ++c) {
            const std::uint64_t excess = late[c] > own[c] ? late[c] - own[c] : 0;
            own[c] = excess;
            excess_sum += excess;
            weighted += excess > 0 ? 1U : 0U;
            only = excess > 0 ? c : only;
        }
        if (weighted <= 1) {
            // The common cases need no division. Without any excess the tile
            // spent at least as long as the late tile in every category: its
            // wait is unrecorded time of the late tile's.
            step.costs[weighted == 0 ? columns + 1 : only] += slack;
            return;
        }
        detail::add_apportioned(slack, std::span<const std::uint64_t>(own, columns + 2), excess_sum,
                                step.costs, remainders_);
    }

    DelayCategory category_of(const Superstep& step, std::size_t column) const {
        const std::size_t columns = step.columns.size();
        if (column < columns) {
            return DelayCategory{DelayCategoryKind::Kernel,
                                 std::string(names_.kernel(step.columns[column]))};
        }
        return DelayCategory{
            column == columns ? DelayCategoryKind::Exchange : DelayCategoryKind::Other, {}};
    }

    BarrierDelay finish_barrier(std::size_t rank, Superstep& step, CriticalPathReport& result) {
        const BarrierArrivalTally& tally = arrivals_.tallies[rank];
        const std::size_t columns = step.columns.size();
        const std::span<const TileArrival> row(result.arrivals.entries.data() + step.row,
                                               tally.tiles);

        BarrierDelay barrier;
        barrier.epoch = arrivals_.epoch[rank];
        barrier.phase = arrivals_.phase[rank];
        barrier.superstep_start = step.start;
        barrier.first_arrival = step.first_arrival;
        barrier.release = step.release;
        barrier.late_tile = profile_.tiles[tally.late_visit()].physical_tile;
        barrier.tiles = tally.tiles;
        barrier.barrier_delay_cycles = tally.tiles > 1 ? barrier.release - tally.second_latest : 0;
        barrier.total_wait_cycles = step.total_wait;
        TileDelay& late = result.tiles[tally.late_visit()];
        ++late.times_last;
        late.caused_wait_cycles += barrier.total_wait_cycles;
        late.caused_delay_cycles += barrier.barrier_delay_cycles;

        for (std::size_t c = 0; c < step.costs.size(); ++c) {
            if (step.costs[c] > 0) {
                barrier.delay_costs.push_back(DelayCost{category_of(step, c), step.costs[c]});
            }
        }
        // Columns are in category order, which a stable sort keeps for ties.
        std::stable_sort(barrier.delay_costs.begin(), barrier.delay_costs.end(),
                         [](const DelayCost& left, const DelayCost& right) {
                             return left.cycles > right.cycles;
                         });

        const auto tiles = static_cast<double>(tally.tiles);
        const auto add_mean = [&](std::uint32_t id, std::uint64_t sum) {
            kernels_[id].seen = kernels_[id].seen || sum > 0;
            kernels_[id].mean += static_cast<double>(sum) / tiles;
        };
        for (std::size_t c = 0; c < columns; ++c) {
            CategoryTotals& kernel = kernels_[step.columns[c]];
            kernel.delay += step.costs[c];
            kernel.path += step.late[c];
            const std::span<const std::uint64_t> cycles =
                std::span<const std::uint64_t>(step.column_cycles).subspan(c);
            const std::uint64_t released =
                detail::release_at_median(cycles, columns, row, step.late[c],
                                          barrier.superstep_start, barrier.release, scratch_);
            kernel.saving += barrier.release - released;
            std::uint64_t sum = 0;
            for (std::size_t slot = 0; slot < row.size(); ++slot) {
                sum += cycles[slot * columns];
            }
            add_mean(step.columns[c], sum);
        }
        for (const KernelCycles& other : step.others) {
            add_mean(other.kernel, other.cycles);
        }
        exchange_.delay += step.costs[columns];
        exchange_.path += step.late[columns];
        exchange_.mean += static_cast<double>(step.exchange_sum) / tiles;
        exchange_.seen = exchange_.seen || step.exchange_sum > 0;
        other_.delay += step.costs[columns + 1];
        other_.path += step.late[columns + 1];
        other_.mean += static_cast<double>(step.other_sum) / tiles;
        // A wait put down to other when no category of the late tile's
        // exceeds a tile's may be all the category holds.
        other_.seen = other_.seen || step.other_sum > 0 || step.costs[columns + 1] > 0;
        return barrier;
    }

    std::vector<CategoryDelay> categories() const {
        std::vector<CategoryDelay> result;
        const auto add = [&result](DelayCategory category, const CategoryTotals& totals) {
            CategoryDelay row;
            row.category = std::move(category);
            row.delay_cost_cycles = totals.delay;
            row.critical_path_cycles = totals.path;
            row.mean_cycles_per_tile = totals.mean;
            row.imbalance_cycles = static_cast<double>(totals.path) - totals.mean;
            if (row.category.kind == DelayCategoryKind::Kernel) {
                row.what_if_saving_cycles = totals.saving;
            }
            result.push_back(std::move(row));
        };
        for (std::uint32_t id = 0; id < kernels_.size(); ++id) {
            if (kernels_[id].seen) {
                add(DelayCategory{DelayCategoryKind::Kernel, std::string(names_.kernel(id))},
                    kernels_[id]);
            }
        }
        if (exchange_.seen) {
            add(DelayCategory{DelayCategoryKind::Exchange, {}}, exchange_);
        }
        if (other_.seen) {
            add(DelayCategory{DelayCategoryKind::Other, {}}, other_);
        }
        std::sort(result.begin(), result.end(),
                  [](const CategoryDelay& left, const CategoryDelay& right) {
                      if (left.delay_cost_cycles != right.delay_cost_cycles) {
                          return left.delay_cost_cycles > right.delay_cost_cycles;
                      }
                      return left.category < right.category;
                  });
        return result;
    }

    const Profile& profile_;
    Categories categories_;
    PathNames& names_;
    Timeline base_;
    BarrierArrivals& arrivals_;
    std::vector<std::size_t> merged_begin_;
    std::vector<SuperstepActivity> merged_;
    // Per tile, its first record not yet measured.
    std::vector<std::size_t> cursors_;
    std::vector<Superstep> block_;
    SuperstepActivity walked_;
    // Totals over the barriers.
    std::vector<CategoryTotals> kernels_;
    CategoryTotals exchange_;
    CategoryTotals other_;
    // Scratch.
    std::vector<std::uint64_t> own_;
    std::vector<std::uint64_t> remainders_;
    std::vector<std::uint64_t> scratch_;
};

template <typename Profile>
CriticalPathReport analyse(const Profile& profile, const CriticalPathOptions& options) {
    const Timeline base =
        options.timeline ? *options.timeline : analysis_timeline(profile, options.shared_clock);
    PathNames names;
    auto facts = detail::step_facts<PathFacts>(
        profile, [&](const ProfileStep& step) { return detail::path_facts(step, names); });
    BarrierArrivals arrivals = detail::find_barrier_arrivals(
        profile, detail::sample_barriers(profile, facts), names, base, options.timeline_start);
    const auto categories = detail::step_categories(facts);
    Analysis<Profile, decltype(facts), decltype(categories.view())> analysis(
        profile, facts, categories.view(), names, base, arrivals);
    return analysis.report(options.timeline_start);
}

}  // namespace

CriticalPathReport critical_path(const ProfileReport& report, const CriticalPathOptions& options) {
    return analyse(report, options);
}

CriticalPathReport critical_path(const CompactProfile& profile,
                                 const CriticalPathOptions& options) {
    return analyse(profile, options);
}

const char* category_kind_name(DelayCategoryKind kind) noexcept {
    switch (kind) {
        case DelayCategoryKind::Kernel:
            return "kernel";
        case DelayCategoryKind::Exchange:
            return "exchange";
        case DelayCategoryKind::Other:
            return "other";
    }
    return "unknown";
}

}  // namespace quarn_profile
