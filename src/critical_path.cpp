#include "quarn_profile/critical_path.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "critical_path/apportion.hpp"
#include "critical_path/barrier_arrivals.hpp"
#include "critical_path/path_facts.hpp"
#include "critical_path/round_walk.hpp"
#include "critical_path/superstep_activity.hpp"
#include "critical_path/two_ways.hpp"
#include "critical_path/what_if.hpp"
#include "profile_form.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;

namespace {

// A run recorded in lock step, as bulk-synchronous runs are, is measured in
// rounds, a barrier each (`Analysis::report_in_rounds`). Any other run is
// measured the general way: a first pass finds every tile's arrivals and
// ranks the barriers; after it, the supersteps are measured a block of
// barriers at a time, in groups of tiles: for each group, barrier by barrier in release
// order, every tile of the group against the barrier's late tile, whose
// supersteps were measured first. A tile whose samples are in order is
// walked forward from one superstep to the next, so that its samples and
// records are each read once and in order, and the block's rows of the
// arrival table and its what-if cycles are written a run of the group's
// slots at a time. (Going over every tile for each barrier of a block
// instead read each tile's records and samples a block at a time, in pieces
// far apart, and waited on memory at every tile.) The supersteps of any
// other tile are worked out beforehand by sorting its samples. The what-if
// needs every tile's cycles of a barrier, so it runs once its block is
// measured.

using detail::ArrivalRecord;
using detail::BarrierArrivals;
using detail::BarrierArrivalTally;
using detail::KernelCycles;
using detail::PathFacts;
using detail::PathNames;
using detail::SuperstepActivity;
using detail::SuperstepWindow;

// Tiles measured together: enough that a barrier's figures are used many
// times while in cache and its rows are written in long runs, few enough
// that the group's records and samples, each read in order, stay within
// reach of the cache and the TLB. At 10M samples over 1472 tiles, 256 and
// 512 ran about a tenth faster than 64 or 128, and every tile at once
// (2048) as slowly as 64.
constexpr std::size_t group_tiles = 256;

// Barriers measured and finished together (see `Analysis::report`): at 10M
// samples over 1472 tiles 64 ran faster than 16 or 256.
constexpr std::size_t block_barriers = 64;

// How far past a tile's arrival sample and record their lists are
// requested, in elements: about the next cache line, which the tile's next
// superstep reads. At 10M samples, requests further ahead (24 and 16) ran
// 5 % slower, the lines of 256 tiles most likely leaving the cache before
// use; without the records' request (or at 1, the same line), 20 % slower.
constexpr std::size_t prefetch_samples_ahead = 6;
constexpr std::size_t prefetch_records_ahead = 4;

// How many tiles ahead a round requests a tile's next samples.
constexpr std::size_t round_prefetch_tiles = 4;

// One category's figures summed over the barriers.
struct CategoryTotals {
    bool seen = false;
    std::uint64_t delay = 0;
    std::uint64_t path = 0;
    double mean = 0.0;
    std::uint64_t saving = 0;
};

// A tile's cycles in a kernel column that do not fit the 32 bits of the
// what-if's list: its place there and its cycles.
struct WideCycles {
    std::size_t index = 0;
    std::uint64_t cycles = 0;
};

// One barrier while the tiles go by. Its columns are the late tile's
// kernels (ids) in name order, followed by exchange and other, which is
// category order; they sit in the analysis' flat lists from `wide`.
struct Superstep {
    std::uint64_t start = 0;
    std::uint64_t release = 0;
    std::uint64_t first_arrival = 0;
    std::size_t row = 0;     // its first entry in the arrival table
    std::size_t wide = 0;    // its first column in `late_` and `costs_`
    std::size_t kernel = 0;  // its first kernel column in `columns_`
    // The cycles of the barrier's `slot`-th tile in kernel column `c` at
    // `values_[cycles + slot * columns + c]`, for the what-if.
    std::size_t cycles = 0;
    std::uint32_t columns = 0;  // kernel columns
    std::uint32_t filled = 0;   // tiles measured so far
    std::uint64_t exchange_sum = 0;
    std::uint64_t other_sum = 0;
    std::uint64_t total_wait = 0;
};

// The supersteps of every tile whose samples are out of order, by record:
// their activities and arrivals.
struct MergedSupersteps {
    std::vector<SuperstepActivity> activity;
    std::vector<std::uint32_t> arrival;
};

template <typename Profile, typename Facts>
MergedSupersteps merge_unordered_tiles(const Profile& profile, Facts& facts,
                                       const BarrierArrivals& arrivals, const Timeline& base,
                                       std::vector<std::size_t>& merged_begin) {
    MergedSupersteps merged;
    merged_begin.assign(profile.tiles.size(), 0);
    std::vector<SuperstepWindow> windows;
    const auto barrier_of = detail::sample_barriers(profile, facts);
    for (std::size_t visit = 0; visit < profile.tiles.size(); ++visit) {
        if (arrivals.ordered[visit]) {
            continue;
        }
        const std::size_t first = arrivals.tile_begin[visit];
        const std::size_t last = arrivals.tile_begin[visit + 1];
        const std::vector<std::uint32_t> arrived = detail::tile_arrivals(
            profile.tiles[visit], barrier_of, arrivals,
            std::span<const ArrivalRecord>(arrivals.records.data() + first, last - first), base);
        merged_begin[visit] = merged.activity.size();
        merged.activity.resize(merged.activity.size() + (last - first));
        merged.arrival.insert(merged.arrival.end(), arrived.begin(), arrived.end());
        windows.clear();
        // By rank, so by start: a tile's non-empty supersteps are disjoint,
        // each ending at its arrival, at or before the release that starts
        // the next.
        for (std::size_t r = first; r < last; ++r) {
            const std::uint64_t start = arrivals.start[arrivals.records[r].rank];
            const std::uint32_t arrival = arrived[r - first];
            if (arrival > start) {
                windows.push_back(SuperstepWindow{start, arrival, merged_begin[visit] + r - first});
            }
        }
        detail::merge_supersteps(facts, profile.tiles[visit], base,
                                 std::span<const SuperstepWindow>(windows),
                                 std::span<SuperstepActivity>(merged.activity));
    }
    return merged;
}

template <typename Profile, typename Facts, typename Categories>
class Analysis {
  public:
    // `arrivals` is filled by the first pass for `report`, or left empty
    // for `report_in_rounds` to fill.
    Analysis(const Profile& profile, Facts& facts, Categories categories, PathNames& names,
             const Timeline& base, BarrierArrivals& arrivals)
        : profile_(profile),
          facts_(facts),
          categories_(categories),
          names_(names),
          base_(base),
          arrivals_(arrivals) {}

    // The analysis after the first pass, which `arrivals` holds.
    CriticalPathReport report(std::uint64_t timeline_start) {
        merged_ = merge_unordered_tiles(profile_, facts_, arrivals_, base_, merged_begin_);
        cursors_.assign(arrivals_.tile_begin.begin(), arrivals_.tile_begin.end() - 1);
        next_sample_.assign(profile_.tiles.size(), 0);
        ordered_.assign(arrivals_.ordered.begin(), arrivals_.ordered.end());
        CriticalPathReport result = empty_report();
        ArrivalTable& table = result.arrivals;
        table.row_begin.reserve(arrivals_.size() + 1);
        for (std::size_t rank = 0; rank < arrivals_.size(); ++rank) {
            table.row_begin.push_back(table.row_begin.back() + arrivals_.tallies[rank].tiles);
        }
        table.entries.reserve(table.row_begin.back());
        steps_.resize(arrivals_.size());
        others_.resize(arrivals_.size());
        wide_.resize(arrivals_.size());
        for (std::size_t rank = 0; rank < arrivals_.size(); ++rank) {
            measure_late_tile(rank, table);
        }
        // The barriers go in blocks, each measured by every group and then
        // finished before the next. A block's arrival table rows and the
        // what-if's cycles go to buffers that stay in cache and are reused:
        // the rows are appended to the table in one piece once the block is
        // measured (written in place, a short run at a time for each group
        // of tiles, the table had to be cleared first and then took a tenth
        // of the whole time), and the what-if reads its cycles back while
        // they are in cache. The cycles are written before they are read:
        // left uninitialised, so that they are not written twice.
        std::size_t most_values = 0;
        std::size_t most_entries = 0;
        for (std::size_t first = 0; first < arrivals_.size(); first += block_barriers) {
            const std::size_t last = std::min(arrivals_.size(), first + block_barriers);
            most_values = std::max(most_values, value_end(last - 1) - steps_[first].cycles);
            most_entries = std::max(most_entries, table.row_begin[last] - table.row_begin[first]);
        }
        values_.reset(new std::uint32_t[most_values]);
        block_entries_.resize(most_entries);
        result.barriers.reserve(arrivals_.size());
        for (std::size_t first = 0; first < arrivals_.size(); first += block_barriers) {
            const std::size_t last = std::min(arrivals_.size(), first + block_barriers);
            values_base_ = steps_[first].cycles;
            rows_base_ = table.row_begin[first];
            for (std::size_t tile = 0; tile < profile_.tiles.size(); tile += group_tiles) {
                measure_group(tile, std::min(profile_.tiles.size(), tile + group_tiles), last,
                              result.tiles);
            }
            table.entries.insert(table.entries.end(), block_entries_.begin(),
                                 block_entries_.begin() + static_cast<std::ptrdiff_t>(
                                                              table.row_begin[last] - rows_base_));
            for (std::size_t rank = first; rank < last; ++rank) {
                result.barriers.push_back(finish_barrier(rank, result));
            }
        }
        finish_report(result, timeline_start);
        return result;
    }

    // The analysis without the first pass, for a run whose tiles each have
    // their samples in order and meet their barriers in one order, every
    // barrier ranked after the one before it, which is how a bulk-synchronous
    // run records them. Each round measures one barrier: every tile is walked
    // from its previous arrival to its next, which gives the arrival and the
    // superstep's cycles in one pass over the samples (the first pass and the
    // walk after it read every sample twice and every superstep's records
    // three times), and the barrier is finished while the round's cycles are
    // in cache. A tile may take part in the first rounds only. Empty when the
    // run turns out otherwise, to be analysed the general way from the start;
    // such runs are rare, and mostly found out in their first rounds.
    // `codes(sample)` gives a sample's `step_code`.
    template <typename Codes>
    std::optional<CriticalPathReport> report_in_rounds(std::uint64_t timeline_start, Codes codes) {
        const std::size_t tile_count = profile_.tiles.size();
        CriticalPathReport result = empty_report();
        ArrivalTable& table = result.arrivals;
        std::vector<detail::RoundCursor> cursors(tile_count);
        round_tiles_.resize(tile_count);
        // At most one entry per tile and barrier, and one per sample:
        // reserved, since growing the table copies it (tens of megabytes),
        // and pages reserved but never written cost nothing.
        std::size_t sample_count = 0;
        for (const auto& tile : profile_.tiles) {
            sample_count += tile.samples.size();
        }
        table.entries.reserve(std::min(sample_count, tile_count * names_.barrier_count()));
        round_.reset(names_.kernel_count());
        // The round of each barrier met so far, by id.
        std::vector<std::uint32_t> round_of(names_.barrier_count(), detail::no_slot);
        std::uint64_t previous_release = timeline_start;
        for (std::size_t rank = 0;; ++rank) {
            const std::uint64_t start = previous_release;
            std::uint64_t window_start = 0;  // uncropped
            if (__builtin_add_overflow(start, base_.crop, &window_start)) {
                window_start = std::numeric_limits<std::uint64_t>::max();
            }
            round_.used = 0;
            std::uint32_t barrier = detail::no_slot;
            // The round's arrivals, tallied as `BarrierArrivalTally::add`
            // does.
            std::uint32_t arrived = 0;
            std::uint32_t first_arrival = 0;
            std::uint32_t latest = 0;
            std::uint32_t second_latest = 0;
            std::uint32_t late_visit = 0;
            for (std::size_t visit = 0; visit < tile_count; ++visit) {
                // A tile's samples of a round mostly take less than a line:
                // its next line is requested a few tiles ahead, as the
                // hardware does not follow so many lists.
                if (visit + round_prefetch_tiles < tile_count) {
                    __builtin_prefetch(profile_.tiles[visit + round_prefetch_tiles].samples.data() +
                                       cursors[visit + round_prefetch_tiles].next);
                }
                detail::RoundCursor& cursor = cursors[visit];
                if (!cursor.active) {
                    continue;
                }
                detail::RoundTile& walked = round_tiles_[arrived];
                const detail::RoundOutcome outcome = detail::walk_round(
                    profile_.tiles[visit], codes, round_of.data(), round_of.size(), base_.origin,
                    window_start, cursor, walked, round_);
                if (outcome.end == detail::RoundEnd::OutOfOrder) {
                    return std::nullopt;
                }
                if (outcome.end == detail::RoundEnd::Finished) {
                    round_.used = walked.first;
                    continue;
                }
                if (barrier == detail::no_slot) {
                    barrier = outcome.barrier;
                } else if (outcome.barrier != barrier) {
                    return std::nullopt;
                }
                const auto arrival = detail::cropped_arrival(outcome.raw_arrival, base_.crop);
                walked.visit = static_cast<std::uint32_t>(visit);
                walked.arrival = arrival;
                if (arrived == 0 || arrival > latest) {
                    second_latest = arrived == 0 ? second_latest : latest;
                    latest = arrival;
                    late_visit = walked.visit;
                } else {
                    second_latest = std::max(second_latest, arrival);
                }
                first_arrival = arrived == 0 ? arrival : std::min(first_arrival, arrival);
                ++arrived;
            }
            if (barrier == detail::no_slot) {
                break;
            }
            const BarrierArrivalTally tally =
                BarrierArrivalTally::of(arrived, first_arrival, latest, late_visit, second_latest);
            const std::pair<std::uint32_t, std::uint32_t> name = names_.barrier(barrier);
            if (rank > 0 && std::tuple(arrivals_.tallies.back().release(), arrivals_.epoch.back(),
                                       arrivals_.phase.back()) >=
                                std::tuple(tally.release(), name.first, name.second)) {
                return std::nullopt;
            }
            if (barrier >= round_of.size()) {
                round_of.resize(names_.barrier_count(), detail::no_slot);
            }
            round_of[barrier] = static_cast<std::uint32_t>(rank);
            arrivals_.epoch.push_back(name.first);
            arrivals_.phase.push_back(name.second);
            arrivals_.start.push_back(start);
            arrivals_.tallies.push_back(tally);
            previous_release = std::max(previous_release, tally.release());
            table.row_begin.push_back(table.row_begin.back() + tally.tiles);
            measure_round(rank, result);
        }
        finish_report(result, timeline_start);
        return result;
    }

  private:
    CriticalPathReport empty_report() {
        CriticalPathReport result;
        kernels_.assign(names_.kernel_count(), CategoryTotals{});
        result.tiles.resize(profile_.tiles.size());
        for (std::size_t visit = 0; visit < profile_.tiles.size(); ++visit) {
            result.tiles[visit].physical_tile = profile_.tiles[visit].physical_tile;
        }
        return result;
    }

    // The whole run's figures, once every barrier is finished.
    void finish_report(CriticalPathReport& result, std::uint64_t timeline_start) const {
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
    }

    // The arrival of tile `visit` that its record `r` holds.
    std::uint32_t arrival_of(std::size_t visit, std::size_t r) const {
        if (!ordered_[visit]) {
            return merged_.arrival[merged_begin_[visit] + r - arrivals_.tile_begin[visit]];
        }
        return detail::arrival_at(profile_.tiles[visit], arrivals_.records[r], base_);
    }

    // The activity of tile `visit` in the superstep its record `r` closes,
    // found without moving the tile's forward walk.
    const SuperstepActivity& activity_of(std::size_t visit, std::size_t r) {
        if (!ordered_[visit]) {
            return merged_.activity[merged_begin_[visit] + r - arrivals_.tile_begin[visit]];
        }
        const ArrivalRecord& record = arrivals_.records[r];
        detail::walk_superstep(categories_, profile_.tiles[visit], record.position,
                               arrivals_.start[record.rank], arrival_of(visit, r), base_, walked_);
        return walked_;
    }

    static std::uint64_t cycles_of(std::span<const KernelCycles> kernels, std::uint32_t kernel) {
        for (const KernelCycles& entry : kernels) {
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

    // Sets barrier `rank` up from its late tile's superstep.
    void measure_late_tile(std::size_t rank, const ArrivalTable& table) {
        const std::size_t visit = arrivals_.tallies[rank].late_visit();
        // The late tile's record of this barrier: its records are by rank.
        const auto first =
            arrivals_.records.begin() + static_cast<std::ptrdiff_t>(arrivals_.tile_begin[visit]);
        const auto last = arrivals_.records.begin() +
                          static_cast<std::ptrdiff_t>(arrivals_.tile_begin[visit + 1]);
        const auto record = std::lower_bound(
            first, last, rank,
            [](const ArrivalRecord& left, std::size_t wanted) { return left.rank < wanted; });
        const auto r = static_cast<std::size_t>(record - arrivals_.records.begin());
        const SuperstepActivity& activity = activity_of(visit, r);
        set_up_barrier(rank, table.row_begin[rank], activity.kernels, activity.exchange,
                       activity.kernel_total, arrival_of(visit, r));
    }

    // Sets barrier `rank`, whose row of the arrival table starts at `row`,
    // up from its late tile's superstep: its kernels' cycles `kernels` (each
    // once), exchange and kernel cycles and arrival.
    void set_up_barrier(std::size_t rank, std::size_t row, std::span<const KernelCycles> kernels,
                        std::uint64_t exchange, std::uint64_t kernel_total, std::uint32_t arrival) {
        const BarrierArrivalTally& tally = arrivals_.tallies[rank];
        Superstep& step = steps_[rank];
        step.start = arrivals_.start[rank];
        step.release = tally.release();
        step.first_arrival = tally.tally.first_entry;
        step.row = row;
        step.kernel = columns_.size();
        for (const KernelCycles& kernel : kernels) {
            columns_.push_back(kernel.kernel);
        }
        const auto named = columns_.begin() + static_cast<std::ptrdiff_t>(step.kernel);
        std::sort(named, columns_.end(), [&](std::uint32_t left, std::uint32_t right) {
            return names_.kernel(left) < names_.kernel(right);
        });
        const std::size_t columns = columns_.size() - step.kernel;
        step.columns = static_cast<std::uint32_t>(columns);
        step.wide = late_.size();
        for (std::size_t c = 0; c < columns; ++c) {
            late_.push_back(cycles_of(kernels, columns_[step.kernel + c]));
        }
        late_.push_back(exchange);
        late_.push_back(detail::other_cycles(window(step, arrival), kernel_total + exchange));
        costs_.resize(late_.size(), 0);
        sums_.resize(columns_.size(), 0);
        step.cycles = value_count_;
        value_count_ += std::size_t{tally.tiles} * columns;
        own_.resize(std::max(own_.size(), columns + 2));
        weights_.resize(own_.size());
        where_.resize(own_.size());
        parts_.resize(own_.size());
    }

    // Measures and finishes barrier `rank` from the round's tiles.
    void measure_round(std::size_t rank, CriticalPathReport& result) {
        const BarrierArrivalTally& tally = arrivals_.tallies[rank];
        // The round's tiles are in profile order.
        const auto late = std::lower_bound(
            round_tiles_.begin(), round_tiles_.begin() + tally.tiles, tally.late_visit(),
            [](const detail::RoundTile& tile, std::size_t visit) { return tile.visit < visit; });
        steps_.emplace_back();
        others_.emplace_back();
        wide_.emplace_back();
        // One barrier a block: its what-if cycles and rows start the buffers.
        value_count_ = 0;
        values_base_ = 0;
        rows_base_ = result.arrivals.row_begin[rank];
        set_up_barrier(
            rank, rows_base_,
            std::span<const KernelCycles>(round_.kernels.data() + late->first, late->count),
            late->exchange, late->kernel_total, late->arrival);
        const std::size_t values = std::size_t{tally.tiles} * steps_[rank].columns;
        if (values > values_capacity_) {
            values_capacity_ = std::max(values, 2 * values_capacity_);
            values_.reset(new std::uint32_t[values_capacity_]);
        }
        block_entries_.resize(tally.tiles);
        measure_any(
            rank, result.tiles,
            [this, &tally](auto /*width*/, std::uint64_t /*start*/, const std::uint32_t* kernels,
                           std::size_t columns, std::uint64_t* own, auto stray, auto account) {
                for (const detail::RoundTile& tile :
                     std::span<const detail::RoundTile>(round_tiles_.data(), tally.tiles)) {
                    std::fill_n(own, columns, std::uint64_t{0});
                    const KernelCycles* const kernel = round_.kernels.data() + tile.first;
                    for (std::uint32_t k = 0; k < tile.count; ++k) {
                        add_to_column(kernel[k], kernels, columns, own, stray);
                    }
                    account(tile.visit, tile.arrival,
                            detail::RecordedCycles{tile.kernel_total, tile.exchange});
                }
                return std::size_t{0};
            });
        result.arrivals.entries.insert(result.arrivals.entries.end(), block_entries_.begin(),
                                       block_entries_.end());
        kernels_.resize(names_.kernel_count());
        result.barriers.push_back(finish_barrier(rank, result));
    }

    // Where the what-if's cycles of barrier `rank` end.
    std::size_t value_end(std::size_t rank) const noexcept {
        return steps_[rank].cycles +
               std::size_t{arrivals_.tallies[rank].tiles} * steps_[rank].columns;
    }

    // Measures barrier `rank` with the loop of its late tile's width (a late
    // tile mostly runs one to three kernels: those widths have loops of known
    // length, whose figures stay in registers). `walk` as `measure_barrier`'s.
    template <typename Walk>
    std::size_t measure_any(std::size_t rank, std::vector<TileDelay>& tiles, Walk walk) {
        switch (steps_[rank].columns) {
            case 1:
                return measure_barrier<1>(rank, tiles, walk);
            case 2:
                return measure_barrier<2>(rank, tiles, walk);
            case 3:
                return measure_barrier<3>(rank, tiles, walk);
            default:
                return measure_barrier<0>(rank, tiles, walk);
        }
    }

    // The supersteps of the tiles `first` up to `last`, barrier by barrier,
    // up to the barrier before `end`.
    void measure_group(std::size_t first, std::size_t last, std::size_t end,
                       std::vector<TileDelay>& tiles) {
        const ArrivalRecord* const records = arrivals_.records.data();
        // The lowest rank any tile of the group is yet to reach.
        std::size_t rank = arrivals_.size();
        for (std::size_t visit = first; visit < last; ++visit) {
            if (cursors_[visit] < arrivals_.tile_begin[visit + 1]) {
                rank = std::min<std::size_t>(rank, records[cursors_[visit]].rank);
            }
        }
        while (rank < end) {
            rank = measure_any(rank, tiles, [&](auto width, auto&&... rest) {
                return walk_group<decltype(width)::value>(rank, first, last, rest...);
            });
        }
    }

    // The walk of `measure_barrier` over the tiles `first` up to `last` that
    // take part in barrier `rank`: each tile's cycles in the superstep go to
    // `own` (kernel columns `kernels`) and `stray`, then to `account`.
    // Returns the next rank any of those tiles reaches.
    template <std::size_t Columns, typename Stray, typename Account>
    [[gnu::always_inline]] std::size_t walk_group(std::size_t rank, std::size_t first,
                                                  std::size_t last, std::uint64_t start,
                                                  const std::uint32_t* kernels, std::size_t columns,
                                                  std::uint64_t* own, Stray stray,
                                                  Account account) {
        const ArrivalRecord* const records = arrivals_.records.data();
        std::size_t next = arrivals_.size();
        for (std::size_t visit = first; visit < last; ++visit) {
            std::size_t& cursor = cursors_[visit];
            const std::size_t end = arrivals_.tile_begin[visit + 1];
            if (cursor == end) {
                continue;
            }
            const ArrivalRecord& record = records[cursor];
            if (record.rank != rank) {
                next = std::min<std::size_t>(next, record.rank);
                continue;
            }
            const std::size_t r = cursor;
            // Each of the group's tiles reads its own records in order, more
            // lists than the hardware follows.
            __builtin_prefetch(records + r + prefetch_records_ahead);
            ++cursor;
            if (cursor < end) {
                next = std::min<std::size_t>(next, records[cursor].rank);
            }
            std::fill_n(own, columns, std::uint64_t{0});
            detail::RecordedCycles recorded;
            std::uint32_t arrival = 0;
            if (ordered_[visit]) {
                std::size_t& from = next_sample_[visit];
                const auto& samples = profile_.tiles[visit].samples;
                // The walks of the group's other tiles come before this
                // tile's next: its coming samples are requested now. A
                // superstep's samples take less than a line, so one line a
                // request keeps up.
                __builtin_prefetch(samples.data() + record.position + prefetch_samples_ahead);
                arrival = detail::arrival_at(profile_.tiles[visit], record, base_);
                recorded = detail::walk_forward<Columns>(categories_, profile_.tiles[visit], from,
                                                         record.position, start, arrival, base_,
                                                         kernels, columns, own, stray);
                from = record.position;
            } else {
                const std::size_t index = merged_begin_[visit] + r - arrivals_.tile_begin[visit];
                const SuperstepActivity& activity = merged_.activity[index];
                arrival = merged_.arrival[index];
                for (const KernelCycles& kernel : activity.kernels) {
                    add_to_column(kernel, kernels, columns, own, stray);
                }
                recorded = detail::RecordedCycles{activity.kernel_total, activity.exchange};
            }
            account(visit, arrival, recorded);
        }
        return next;
    }

    // Adds a tile's cycles `kernel` to its kernel column, or to `stray`.
    template <typename Stray>
    static void add_to_column(const KernelCycles& kernel, const std::uint32_t* kernels,
                              std::size_t columns, std::uint64_t* own, Stray& stray) {
        std::size_t c = 0;
        while (c < columns && kernels[c] != kernel.kernel) {
            ++c;
        }
        if (c < columns) {
            own[c] = kernel.cycles;
        } else {
            stray(kernel.kernel, kernel.cycles);
        }
    }

    // The supersteps that barrier `rank` closes, against its late tile,
    // whose kernel columns number `Columns` (0: any number). `walk(width,
    // start, kernels, columns, own, stray, account)` goes over the tiles
    // that take part, in profile order, and for each puts its kernels'
    // cycles into `own` (cleared first) and `stray`, then calls
    // `account(visit, arrival, recorded)`; what it returns is returned.
    template <std::size_t Columns, typename Walk>
    std::size_t measure_barrier(std::size_t rank, std::vector<TileDelay>& tiles, Walk walk) {
        constexpr bool fixed = Columns > 0;
        // Own cycles, excess and costs per column: on the stack for a fixed
        // width, in the analysis' scratch lists otherwise.
        constexpr std::size_t fixed_width = fixed ? Columns + 2 : 1;
        Superstep& step = steps_[rank];
        const std::size_t columns = fixed ? Columns : step.columns;
        const std::size_t width = columns + 2;
        const std::uint64_t start = step.start;
        const std::uint64_t release = step.release;
        const auto first_arrival = static_cast<std::uint32_t>(step.first_arrival);
        std::array<std::uint64_t, fixed_width> late_fixed{};
        if constexpr (fixed) {
            std::copy_n(late_.data() + step.wide, width, late_fixed.data());
        }
        const std::uint64_t* const late = fixed ? late_fixed.data() : late_.data() + step.wide;
        std::array<std::uint32_t, fixed ? Columns : 1> kernels_fixed{};
        if constexpr (fixed) {
            std::copy_n(columns_.data() + step.kernel, columns, kernels_fixed.data());
        }
        const std::uint32_t* const kernels =
            fixed ? kernels_fixed.data() : columns_.data() + step.kernel;
        std::array<std::uint64_t, fixed_width> own_fixed{};
        std::array<std::uint64_t, fixed_width> weights_fixed{};
        std::array<std::uint32_t, fixed_width> where_fixed{};
        std::array<std::uint64_t, fixed_width> costs_fixed{};
        std::uint64_t* const own = fixed ? own_fixed.data() : own_.data();
        std::uint64_t* const weights = fixed ? weights_fixed.data() : weights_.data();
        std::uint32_t* const where = fixed ? where_fixed.data() : where_.data();
        std::uint64_t* const costs = fixed ? costs_fixed.data() : costs_.data() + step.wide;
        std::array<std::uint64_t, fixed_width> sums_fixed{};
        std::uint64_t* const sums = fixed ? sums_fixed.data() : sums_.data() + step.kernel;
        std::uint64_t* const parts = parts_.data();
        std::vector<KernelCycles>& others = others_[rank];
        std::uint64_t exchange_sum = 0;
        std::uint64_t other_sum = 0;
        std::uint64_t total_wait = 0;
        TileArrival* const entry = block_entries_.data() + (step.row - rows_base_) + step.filled;
        std::uint32_t measured = 0;
        std::uint32_t* values =
            values_.get() + (step.cycles - values_base_) + std::size_t{step.filled} * columns;
        const auto stray = [&others](std::uint32_t kernel, std::uint64_t cycles) {
            add_other_kernel(others, KernelCycles{kernel, cycles});
        };

        const auto account = [&](std::size_t visit, std::uint32_t arrival,
                                 detail::RecordedCycles recorded) {
            entry[measured++] =
                TileArrival{static_cast<std::uint32_t>(visit), arrival, arrival - first_arrival};
            const std::uint64_t length = arrival > start ? arrival - start : 0;
            own[columns] = recorded.exchange;
            own[columns + 1] = detail::other_cycles(length, recorded.kernels + recorded.exchange);
            exchange_sum += own[columns];
            other_sum += own[columns + 1];

            for (std::size_t c = 0; c < columns; ++c) {
                sums[c] += own[c];
                values[c] = static_cast<std::uint32_t>(own[c]);
                if (own[c] > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
                    wide_[rank].push_back(WideCycles{
                        static_cast<std::size_t>(values + c - values_.get()) + values_base_,
                        own[c]});
                }
            }
            values += columns;

            const std::uint64_t slack = release - arrival;
            total_wait += slack;
            TileDelay& tile = tiles[visit];
            ++tile.barriers;
            tile.slack_cycles += slack;
            if (slack == 0) {
                return;
            }
            // The categories in which the late tile spent longer, in column
            // order, gathered without a branch.
            std::uint64_t excess_sum = 0;
            std::size_t weighted = 0;
            for (std::size_t c = 0; c < width; ++c) {
                const std::uint64_t excess = late[c] > own[c] ? late[c] - own[c] : 0;
                weights[weighted] = excess;
                where[weighted] = static_cast<std::uint32_t>(c);
                weighted += excess > 0 ? 1U : 0U;
                excess_sum += excess;
            }
            if (weighted <= 1) {
                // Without any excess the tile spent at least as long as the
                // late tile in every category: its wait is unrecorded time
                // of the late tile's.
                costs[weighted == 0 ? columns + 1 : where[0]] += slack;
                return;
            }
            if (weighted == 2) {
                detail::apportion_two(slack, weights[0], excess_sum, parts, remainders_);
            } else if (weighted == 3) {
                detail::apportion_few<3>(slack, weights, excess_sum, parts, remainders_);
            } else if (weighted == 4) {
                detail::apportion_few<4>(slack, weights, excess_sum, parts, remainders_);
            } else {
                detail::apportion_any(slack, std::span<const std::uint64_t>(weights, weighted),
                                      excess_sum, std::span<std::uint64_t>(parts, weighted),
                                      remainders_);
            }
            for (std::size_t i = 0; i < weighted; ++i) {
                costs[where[i]] += parts[i];
            }
        };
        const std::size_t next = walk(std::integral_constant<std::size_t, Columns>{}, start,
                                      kernels, columns, own, stray, account);

        step.filled += measured;
        step.exchange_sum += exchange_sum;
        step.other_sum += other_sum;
        step.total_wait += total_wait;
        if constexpr (fixed) {
            std::uint64_t* const kept = costs_.data() + step.wide;
            for (std::size_t c = 0; c < width; ++c) {
                kept[c] += costs[c];
            }
            std::uint64_t* const summed = sums_.data() + step.kernel;
            for (std::size_t c = 0; c < columns; ++c) {
                summed[c] += sums[c];
            }
        }
        return next;
    }

    static void add_other_kernel(std::vector<KernelCycles>& others, const KernelCycles& kernel) {
        for (KernelCycles& entry : others) {
            if (entry.kernel == kernel.kernel) {
                entry.cycles += kernel.cycles;
                return;
            }
        }
        others.push_back(kernel);
    }

    DelayCategory category_of(const Superstep& step, std::size_t column) const {
        const std::size_t columns = step.columns;
        if (column < columns) {
            return DelayCategory{DelayCategoryKind::Kernel,
                                 std::string(names_.kernel(columns_[step.kernel + column]))};
        }
        return DelayCategory{
            column == columns ? DelayCategoryKind::Exchange : DelayCategoryKind::Other, {}};
    }

    BarrierDelay finish_barrier(std::size_t rank, CriticalPathReport& result) {
        const BarrierArrivalTally& tally = arrivals_.tallies[rank];
        const Superstep& step = steps_[rank];
        const std::size_t columns = step.columns;
        const std::span<const TileArrival> row(result.arrivals.entries.data() + step.row,
                                               tally.tiles);
        const std::uint64_t* const late = late_.data() + step.wide;
        const std::uint64_t* const costs = costs_.data() + step.wide;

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
        TileDelay& late_tile = result.tiles[tally.late_visit()];
        ++late_tile.times_last;
        late_tile.caused_wait_cycles += barrier.total_wait_cycles;
        late_tile.caused_delay_cycles += barrier.barrier_delay_cycles;

        for (std::size_t c = 0; c < columns + 2; ++c) {
            if (costs[c] > 0) {
                barrier.delay_costs.push_back(DelayCost{category_of(step, c), costs[c]});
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
        const std::size_t count = std::size_t{tally.tiles} * columns;
        const std::span<const std::uint32_t> narrow(values_.get() + (step.cycles - values_base_),
                                                    count);
        std::span<const std::uint64_t> wide;
        if (!wide_[rank].empty()) [[unlikely]] {
            // Cycles that overflowed 32 bits, of overlapping samples.
            widened_.assign(narrow.begin(), narrow.end());
            for (const WideCycles& value : wide_[rank]) {
                widened_[value.index - step.cycles] = value.cycles;
            }
            wide = std::span<const std::uint64_t>(widened_.data(), count);
        }
        const std::uint64_t second_latest = tally.tiles > 1 ? tally.second_latest : 0;
        for (std::size_t c = 0; c < columns; ++c) {
            const std::uint32_t id = columns_[step.kernel + c];
            CategoryTotals& kernel = kernels_[id];
            kernel.delay += costs[c];
            kernel.path += late[c];
            const auto measure_kernel = [&](auto values, auto& scratch) {
                const auto cycles = values.subspan(c);
                const std::uint64_t released = detail::release_at_median(
                    cycles, columns, row, late[c], barrier.superstep_start, barrier.release,
                    second_latest, scratch);
                kernel.saving += barrier.release - released;
                add_mean(id, sums_[step.kernel + c]);
            };
            if (wide.empty()) {
                measure_kernel(narrow, narrow_scratch_);
            } else {
                measure_kernel(wide, scratch_);
            }
        }
        for (const KernelCycles& other : others_[rank]) {
            add_mean(other.kernel, other.cycles);
        }
        exchange_.delay += costs[columns];
        exchange_.path += late[columns];
        exchange_.mean += static_cast<double>(step.exchange_sum) / tiles;
        exchange_.seen = exchange_.seen || step.exchange_sum > 0;
        other_.delay += costs[columns + 1];
        other_.path += late[columns + 1];
        other_.mean += static_cast<double>(step.other_sum) / tiles;
        // A wait put down to other when no category of the late tile's
        // exceeds a tile's may be all the category holds.
        other_.seen = other_.seen || step.other_sum > 0 || costs[columns + 1] > 0;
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
    Facts& facts_;
    Categories categories_;
    PathNames& names_;
    Timeline base_;
    BarrierArrivals& arrivals_;
    std::vector<std::size_t> merged_begin_;
    MergedSupersteps merged_;
    // Per tile, its first record not yet measured.
    std::vector<std::size_t> cursors_;
    // Per tile whose samples are in order, where the walk of its next
    // superstep starts: its previous arrival sample.
    std::vector<std::size_t> next_sample_;
    // `BarrierArrivals::ordered`, a byte per tile, read for every superstep.
    std::vector<std::uint8_t> ordered_;
    // By rank.
    std::vector<Superstep> steps_;
    // The cycles of the kernels outside a barrier's columns, summed over
    // its tiles, as met; rare, since a late tile mostly runs what the
    // others run.
    std::vector<std::vector<KernelCycles>> others_;
    // The barriers' kernel columns, and per column with exchange and other
    // the late tile's cycles and the delay costs (see `Superstep`).
    std::vector<std::uint32_t> columns_;
    std::vector<std::uint64_t> late_;
    std::vector<std::uint64_t> costs_;
    // Per kernel column, the barrier's tiles' cycles in it summed.
    std::vector<std::uint64_t> sums_;
    // In 32 bits, which a tile's cycles in a window fill only when its
    // samples overlap: those are kept whole in `wide_`, by rank.
    // A block's, from its first barrier's `Superstep::cycles`, `values_base_`.
    std::unique_ptr<std::uint32_t[]> values_;
    std::size_t values_capacity_ = 0;  // in rounds
    std::size_t values_base_ = 0;
    // A block's rows of the arrival table, from its first row, `rows_base_`.
    std::vector<TileArrival> block_entries_;
    std::size_t rows_base_ = 0;
    std::vector<std::vector<WideCycles>> wide_;
    std::vector<std::uint64_t> widened_;
    std::size_t value_count_ = 0;
    SuperstepActivity walked_;
    // In rounds, the round's tiles that arrived, in profile order, and
    // their kernels' cycles.
    std::vector<detail::RoundTile> round_tiles_;
    detail::RoundScratch round_;
    // Totals over the barriers.
    std::vector<CategoryTotals> kernels_;
    CategoryTotals exchange_;
    CategoryTotals other_;
    // Scratch.
    std::vector<std::uint64_t> own_;
    std::vector<std::uint64_t> weights_;
    std::vector<std::uint32_t> where_;
    std::vector<std::uint64_t> parts_;
    std::vector<std::uint64_t> remainders_;
    std::vector<std::uint64_t> scratch_;
    std::vector<std::uint32_t> narrow_scratch_;
};

// Runs `run(analysis, facts, names, arrivals)` on a new analysis of
// `profile` on `base`'s timeline, with its own names and facts; `arrivals`
// is empty.
template <typename Profile, typename Run>
auto with_analysis(const Profile& profile, const Timeline& base, Run run) {
    PathNames names;
    auto facts = detail::step_facts<PathFacts>(
        profile, [&](const ProfileStep& step) { return detail::path_facts(step, names); });
    const auto categories = detail::step_categories(facts);
    BarrierArrivals arrivals;
    Analysis<Profile, decltype(facts), decltype(categories.view())> analysis(
        profile, facts, categories.view(), names, base, arrivals);
    return run(analysis, facts, names, arrivals);
}

template <typename Profile>
Timeline timeline_of(const Profile& profile, const CriticalPathOptions& options) {
    return options.timeline ? *options.timeline : analysis_timeline(profile, options.shared_clock);
}

template <typename Profile>
std::optional<CriticalPathReport> analyse_in_rounds(const Profile& profile,
                                                    const CriticalPathOptions& options) {
    return with_analysis(profile, timeline_of(profile, options),
                         [&](auto& analysis, auto& facts, PathNames&, BarrierArrivals&) {
                             const auto codes = detail::step_codes(facts, profile);
                             return analysis.report_in_rounds(options.timeline_start, codes.view());
                         });
}

template <typename Profile>
CriticalPathReport analyse_in_general(const Profile& profile, const CriticalPathOptions& options) {
    const Timeline base = timeline_of(profile, options);
    return with_analysis(
        profile, base,
        [&](auto& analysis, auto& facts, PathNames& names, BarrierArrivals& arrivals) {
            arrivals =
                detail::find_barrier_arrivals(profile, detail::sample_barriers(profile, facts),
                                              names, base, options.timeline_start);
            return analysis.report(options.timeline_start);
        });
}

template <typename Profile>
CriticalPathReport analyse(const Profile& profile, const CriticalPathOptions& options) {
    std::optional<CriticalPathReport> in_rounds = analyse_in_rounds(profile, options);
    if (in_rounds) {
        return std::move(*in_rounds);
    }
    return analyse_in_general(profile, options);
}

}  // namespace

CriticalPathReport critical_path(const ProfileReport& report, const CriticalPathOptions& options) {
    return analyse(report, options);
}

CriticalPathReport critical_path(const CompactProfile& profile,
                                 const CriticalPathOptions& options) {
    return analyse(profile, options);
}

namespace detail {

std::optional<CriticalPathReport> critical_path_in_rounds(const ProfileReport& report,
                                                          const CriticalPathOptions& options) {
    return analyse_in_rounds(report, options);
}

std::optional<CriticalPathReport> critical_path_in_rounds(const CompactProfile& profile,
                                                          const CriticalPathOptions& options) {
    return analyse_in_rounds(profile, options);
}

CriticalPathReport critical_path_in_general(const ProfileReport& report,
                                            const CriticalPathOptions& options) {
    return analyse_in_general(report, options);
}

CriticalPathReport critical_path_in_general(const CompactProfile& profile,
                                            const CriticalPathOptions& options) {
    return analyse_in_general(profile, options);
}

}  // namespace detail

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
