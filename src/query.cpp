// The query's pass: one visit of every sample that places it, matches it and
// adds it to its group (or first to its step's tally), then the groups
// summarised. What the options mean lives in query/filters, query/group_key,
// query/group_order and query/useful_work; the records the pass keeps live in
// the other files of query/.
#include "quarn_profile/query.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "profile_form.hpp"
#include "quarn_profile/time_base.hpp"
#include "query/cycle_lists.hpp"
#include "query/filters.hpp"
#include "query/group_key.hpp"
#include "query/group_summary.hpp"
#include "query/group_table.hpp"
#include "query/phase_pairs.hpp"
#include "query/sample_list.hpp"
#include "query/step_tables.hpp"
#include "query/tile_visit.hpp"
#include "running_stats.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;

namespace {

using detail::CycleDescription;
using detail::no_slot;
using detail::query_pass::Accumulator;
using detail::query_pass::Candidate;
using detail::query_pass::CycleLists;
using detail::query_pass::GroupTable;
using detail::query_pass::NoTallies;
using detail::query_pass::PendingCount;
using detail::query_pass::PhasePairs;
using detail::query_pass::SampleList;
using detail::query_pass::StepFacts;
using detail::query_pass::StepFilter;
using detail::query_pass::StepTally;
using detail::query_pass::Tallying;
using detail::query_pass::VisitGroups;
using quarn_profile::CycleInterval;

// Where the pass counts the cycles of matched samples, for their groups'
// percentiles, which must be exact, when it tallies per group or per step:
// - `Multisets`: in each group's `CycleMultiset`, exact on its own, whose
//   memory follows the spread of the group's values (up to 128 KB a group);
//   for queries with few groups;
// - `Lists`: in the pass's `CycleLists`, mostly two bytes a value, described
//   group by group once the pass is over. A query changes to it from `Multisets`
//   when its groups outnumber `multiset_groups`: their multisets would no
//   longer stay in cache, and a list's end does.
// Per visit (`Tallying::PerVisit`) the counts of a visit are listed, and
// described when the visit settles its group.
enum class Counting : std::uint8_t { Multisets, Lists };

// The most groups whose cycles are counted in multisets.
constexpr std::size_t multiset_groups = 16;

// The totals of the tile visit being made under `Tallying::PerVisit`: those
// of its group, which no other visit meets. Kept apart from the group's
// accumulator, and reused from visit to visit, so that a pass holds one
// visit's lists at a time.
struct VisitTotals {
    detail::AscendingUnion covered;
    double useful_cycles = 0.0;
    double physical_work_cycles = 0.0;
    std::uint64_t estimated_work_cycles = 0;
    std::uint64_t first_offset = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t last_offset = 0;
    std::uint64_t phase_count = 0;
    // The cropped durations of the visit's matched samples: the first
    // `cycle_count` entries of `cycles`, which is never shrunk.
    std::vector<std::uint32_t> cycles;
    std::size_t cycle_count = 0;
    // The last visit that met each (phase, epoch) pair, by pair number.
    std::vector<std::uint32_t> pair_visit;
};

// The state of one query's pass over the samples.
struct Pass {
    Pass(const Query& options, std::uint32_t origin, std::uint64_t cut, bool unique)
        : query(options),
          base(origin),
          crop(cut),
          by_tile(detail::effective_grouping(options.group_by) == GroupBy::Tile),
          unique_tiles(unique),
          // Per visit (tile grouping of unique tiles) the cycles are
          // counted neither way.
          may_use_lists(!(by_tile && unique_tiles)),
          listed(options.sample_limit) {}

    const Query& query;
    std::uint32_t base;
    std::uint64_t crop;
    bool by_tile;
    bool unique_tiles;
    bool may_use_lists;
    Counting counting = Counting::Multisets;
    GroupTable groups;
    PhasePairs pairs;
    SampleList listed;
    CycleLists lists;  // under `Counting::Lists`
    // Per step, under `Counting::Lists`: each group's estimated work
    // cycles, kept apart from the groups, whose accumulators are too many to
    // stay in cache.
    std::vector<std::uint64_t> estimated_work_cycles;
    VisitTotals visit;  // under `Tallying::PerVisit`
    VisitGroups met;    // otherwise
    std::vector<std::uint32_t> scratch;
    std::uint64_t span = 0;
    std::uint64_t matched = 0;
};

// ---------------------------------------------------------------------------
// Rare steps of the sample loop, kept out of it

// Lists the counts from now on: the groups' multisets are moved into the
// lists.
[[gnu::noinline]] void count_in_lists(Pass& pass) {
    pass.counting = Counting::Lists;
    pass.lists.resize(pass.groups.groups.size());
    for (std::uint32_t group = 0; group < pass.groups.groups.size(); ++group) {
        detail::CycleMultiset& durations = pass.groups.groups[group].totals.durations;
        durations.for_each([&](std::uint32_t value, std::uint64_t times) {
            for (std::uint64_t time = 0; time < times; ++time) {
                pass.lists.add(group, value);
            }
        });
        durations = detail::CycleMultiset{};
    }
}

// Makes room for a new group's counts.
[[gnu::noinline]] void group_added(Pass& pass) {
    pass.estimated_work_cycles.resize(pass.groups.groups.size(), 0);
    pass.met.reserve(pass.groups.groups.size());
    if (pass.counting == Counting::Lists) {
        pass.lists.resize(pass.groups.groups.size());
    } else if (pass.counting == Counting::Multisets &&
               pass.groups.groups.size() > multiset_groups && pass.may_use_lists) {
        count_in_lists(pass);
    }
}

// The group of a sample of `step` on physical tile `tile`, placed at
// `offset`, created when new (see `GroupTable::group_of`).
template <typename Step>
std::uint32_t find_group(Pass& pass, std::uint32_t tile, const Step& step, std::uint64_t offset) {
    const std::size_t known = pass.groups.groups.size();
    const std::uint32_t group = pass.groups.group_of(pass.query, tile, step, offset);
    if (pass.groups.groups.size() != known) [[unlikely]] {
        group_added(pass);
    }
    return group;
}

// Whether a sample whose step passed matches where it lies: some of it lies
// after the crop and, when the query has an `at_offset` (`any_offset`), it
// covers that offset.
[[gnu::always_inline]] inline bool placement_passes(const SamplePlacement& at, bool any_offset,
                                                    const Query& query) noexcept {
    return at.cropped_duration != 0 &&
           (!any_offset || detail::offset_passes(query, at.offset, at.cropped_duration));
}

// The covered length of the matched samples of tile `index`, listed and
// measured afresh: for a tile whose samples do not come in time order.
template <typename Profile, typename Filters>
std::uint64_t covered_length_again(const Profile& profile, const Pass& pass, Filters& filters,
                                   std::size_t index) {
    std::vector<CycleInterval> intervals;
    for (const auto& sample : profile.tiles[index].samples) {
        if (!filters(sample).passes) {
            continue;
        }
        const SamplePlacement placed =
            place_interval(sample.start_cycle, duration(sample), pass.base, pass.crop);
        if (placement_passes(placed, pass.query.at_offset.has_value(), pass.query)) {
            intervals.push_back(CycleInterval{placed.offset, placed.end});
        }
    }
    return union_length(intervals);
}

// Settles the group of the visit of tile `index` under `Tallying::PerVisit`
// with the visit's totals, and readies them for the next visit.
template <typename Profile, typename Filters>
[[gnu::noinline]] void settle_visit(Pass& pass, const Profile& profile, Filters& filters,
                                    std::size_t index, std::uint32_t group) {
    Accumulator& totals = pass.groups.groups[group].totals;
    VisitTotals& made = pass.visit;
    totals.described = detail::describe_cycles(
        std::span<const std::uint32_t>(made.cycles.data(), made.cycle_count), pass.scratch);
    totals.tiles.add(index, profile.tiles[index].physical_tile, pass.unique_tiles);
    Accumulator::Settled settled;
    settled.phase_cycles = made.covered.ascending()
                               ? made.covered.length()
                               : covered_length_again(profile, pass, filters, index);
    settled.tile_count = totals.tiles.count(pass.unique_tiles);
    settled.phase_count = made.phase_count;
    totals.settled = settled;
    // The group's sums were 0.0 when the visit began: taking the visit's
    // over adds them in the same order.
    totals.useful_cycles = made.useful_cycles;
    totals.physical_work_cycles = made.physical_work_cycles;
    totals.estimated_work_cycles = made.estimated_work_cycles;
    totals.first_offset = made.first_offset;
    totals.last_offset = made.last_offset;

    made.covered = detail::AscendingUnion{};
    made.useful_cycles = 0.0;
    made.physical_work_cycles = 0.0;
    made.estimated_work_cycles = 0;
    made.first_offset = std::numeric_limits<std::uint64_t>::max();
    made.last_offset = 0;
    made.phase_count = 0;
    made.cycle_count = 0;
}

// Makes room for the pair numbered `pair` in the pairs' last visits.
[[gnu::noinline]] void grow_pair_visits(std::vector<std::uint32_t>& pair_visit,
                                        std::uint32_t pair) {
    pair_visit.resize(std::size_t{pair} + 1, no_slot);
}

// Adds to `totals` a sample that stays apart from its step's stretch.
[[gnu::noinline]] void add_apart(Accumulator& totals, std::uint32_t visit, std::uint64_t offset,
                                 std::uint64_t end) {
    totals.covered.add(visit, offset, end);
    totals.first_offset = std::min(totals.first_offset, offset);
    totals.last_offset = std::max(totals.last_offset, end);
}

// Per-step totals count a step's useful work once per sample; a sample cut
// by the crop must not count, so its share is taken back out of its group.
[[gnu::noinline]] void take_back_cut(Accumulator& totals, const StepFacts& step,
                                     std::uint32_t sample_duration) {
    if (step.useful) {
        totals.cut_useful_cycles += static_cast<std::uint64_t>(step.useful->useful_cycles);
        totals.cut_physical_work_cycles +=
            static_cast<std::uint64_t>(step.useful->physical_work_cycles);
        totals.cut_estimated_work_cycles += sample_duration;
    }
}

// Gives a step's tally its group and its first stretch, at its first
// matched sample.
template <typename Profile, typename Sample>
[[gnu::noinline]] void start_tally(StepTally& tally, Pass& pass, const Profile& profile,
                                   const Sample& sample, const StepFacts& step, std::uint32_t tile,
                                   const SamplePlacement& placed) {
    tally.group = find_group(pass, tile, detail::step_of(profile, sample), placed.offset);
    if (step.useful) {
        tally.group |= StepTally::has_useful_work;
    }
    detail::query_pass::start_stretch(tally, placed);
}

[[gnu::noinline]] void offer(SampleList& listed, const Candidate& candidate) {
    listed.offer(candidate);
}

// ---------------------------------------------------------------------------
// The sample loop

// Where a sample ends on the timeline before the crop.
template <typename Sample>
std::uint64_t raw_end_of(const Sample& sample, std::uint32_t base) noexcept {
    return std::uint64_t{counter_distance(base, sample.start_cycle)} +
           counter_distance(sample.start_cycle, sample.end_cycle);
}

// The tile list entry being visited: its index in `tiles`, its physical tile
// and, under tile grouping, its group once known.
struct TileVisit {
    std::uint32_t index = 0;
    std::uint32_t physical_tile = 0;
    std::uint32_t group = no_slot;
};

// The group a matched sample went to, and the same with
// `StepTally::has_useful_work` when its cycles count as estimated work once
// the block is counted (per step only).
struct GroupShare {
    std::uint32_t group = 0;
    std::uint32_t flagged_group = 0;
};

// The steps of the sample loop below. They take what they need rather than
// the whole loop's state, and are forced inline: the loop is the query's
// cost, and its running figures must stay in registers. A matched sample
// comes as its placement `placed` and its own duration `full_duration`
// before the crop: it was cut by the crop when they differ.

// Per step: the sample counts in its step's tally and joins the step's
// stretch; only what the tally cannot hold goes to its group now.
template <typename Profile, typename Sample, typename Facts>
[[gnu::always_inline]] inline GroupShare add_to_step_tally(
    StepTally& tally, Pass& pass, const Profile& profile, const Sample& sample, Facts& facts,
    const TileVisit& visit, const SamplePlacement& placed, std::uint32_t full_duration) {
    if (tally.group == no_slot) [[unlikely]] {
        start_tally(tally, pass, profile, sample, facts(sample), visit.physical_tile, placed);
    }
    const std::uint32_t flagged_group = tally.group;
    const std::uint32_t group = flagged_group & ~StepTally::has_useful_work;
    ++tally.count;
    if (!detail::query_pass::join_stretch(tally, placed)) {
        add_apart(pass.groups.groups[group].totals, visit.index, placed.offset, placed.end);
    }
    if (placed.cropped_duration != full_duration) [[unlikely]] {
        take_back_cut(pass.groups.groups[group].totals, facts(sample), placed.cropped_duration);
    }
    return GroupShare{group, flagged_group};
}

// The group of a matched sample per group: under tile grouping the tile
// visit's, otherwise the step's; found at the first sample that needs it.
template <typename Profile, typename Sample>
[[gnu::always_inline]] inline std::uint32_t group_of_sample(Pass& pass, const Profile& profile,
                                                            const Sample& sample, StepFacts& step,
                                                            TileVisit& visit,
                                                            std::uint64_t offset) {
    const auto find = [&] {
        return find_group(pass, visit.physical_tile, detail::step_of(profile, sample), offset);
    };
    if (pass.by_tile) {
        if (visit.group == no_slot) {
            visit.group = find();
        }
        return visit.group;
    }
    if (step.group == no_slot) {
        step.group = find();
    }
    return step.group;
}

// Adds a matched sample of tile visit `visit` to `totals`. The annotation
// describes the whole sample, so only an uncut sample's time can be weighed
// against it: a cut sample never contributes useful work.
[[gnu::always_inline]] inline void add_sample(Accumulator& totals, const StepFacts& step,
                                              std::uint32_t visit, const SamplePlacement& placed,
                                              std::uint32_t full_duration) {
    const std::uint64_t offset = placed.offset;
    const std::uint32_t sample_duration = placed.cropped_duration;
    const std::uint64_t end = offset + sample_duration;
    totals.covered.add(visit, offset, end);
    if (step.useful && sample_duration == full_duration) {
        totals.useful_cycles += step.useful->useful_cycles;
        totals.physical_work_cycles += step.useful->physical_work_cycles;
        totals.estimated_work_cycles += sample_duration;
    }
    totals.first_offset = std::min(totals.first_offset, offset);
    totals.last_offset = std::max(totals.last_offset, end);
}

// Adds the step's (phase, epoch) pair to the group's list, unless it was
// recorded for the group lately.
[[gnu::always_inline]] inline void record_phase_pair(PhasePairs& pairs, Accumulator& totals,
                                                     StepFacts& step, std::uint32_t group) {
    if (step.pair_group != group) {
        step.pair_group = group;
        if (pairs.record(step.phase_pair, group)) {
            totals.phase_pairs.push_back(step.phase_pair);
        }
    }
}

// Per group: the sample goes to its group's totals at once.
template <typename Profile, typename Sample>
[[gnu::always_inline]] inline GroupShare add_to_group(Pass& pass, const Profile& profile,
                                                      const Sample& sample, StepFacts& step,
                                                      TileVisit& visit,
                                                      const SamplePlacement& placed,
                                                      std::uint32_t full_duration) {
    const std::uint32_t group = group_of_sample(pass, profile, sample, step, visit, placed.offset);
    Accumulator& totals = pass.groups.groups[group].totals;
    add_sample(totals, step, visit.index, placed, full_duration);
    record_phase_pair(pass.pairs, totals, step, group);
    return GroupShare{group, group};
}

// Counts the cycles of the first `waiting` matched samples of a block into
// their groups, where `counting` says; per step also the estimated work of
// whole samples of steps with useful work (cut ones were taken back as they
// were met). Notes the groups met, as the bits of groups 0 to 63 it returns
// and in `pass.met` for the others: here rather than in the sample loop,
// whose running figures must stay in registers.
template <Tallying tallying, Counting counting, std::size_t block_size>
[[gnu::always_inline]] inline std::uint64_t count_waiting(
    Pass& pass, const std::array<PendingCount, block_size>& pending, std::size_t waiting) {
    GroupTable& groups = pass.groups;
    std::uint64_t met_first = 0;
    for (std::size_t index = 0; index < waiting; ++index) {
        const PendingCount count = pending[index];
        const std::uint32_t group = count.group & ~StepTally::has_useful_work;
        const std::uint64_t useful_mask = std::uint64_t{0} - std::uint64_t{count.group >> 31U};
        const std::size_t lane = index & 1U;
        if (group < 64) [[likely]] {
            met_first |= std::uint64_t{1} << group;
        } else {
            pass.met.mark(group, lane);
        }
        if constexpr (counting == Counting::Multisets) {
            // Few groups: their accumulators stay in cache.
            Accumulator& totals = groups.groups[group].totals;
            totals.durations.add(count.cycles);
            if constexpr (tallying == Tallying::PerStep) {
                totals.estimated_work_cycles += count.cycles & useful_mask;
            }
        } else {
            pass.lists.add(group, count.cycles);
            if constexpr (tallying == Tallying::PerStep) {
                pass.estimated_work_cycles[group] += count.cycles & useful_mask;
            }
        }
    }
    return met_first;
}

// Counts a block's waiting cycles where the pass counts them now, and
// returns the bits of the groups 0 to 63 met; kept out of the sample loop,
// whose running figures must stay in registers.
template <Tallying tallying, std::size_t block_size>
[[gnu::noinline]] std::uint64_t count_block(Pass& pass,
                                            const std::array<PendingCount, block_size>& pending,
                                            std::size_t waiting) {
    if (pass.counting == Counting::Multisets) {
        return count_waiting<tallying, Counting::Multisets>(pass, pending, waiting);
    }
    return count_waiting<tallying, Counting::Lists>(pass, pending, waiting);
}

// Per visit: a matched sample waiting, with the others of its block, to be
// added to the visit's totals; `at` is its index in the block.
struct VisitMatch {
    std::uint64_t offset = 0;
    std::uint32_t cycles = 0;  // cropped duration
    std::uint32_t at = 0;
};

// Adds the first `waiting` matched samples of the block of `samples` that
// starts at `first` to the visit's totals, in loops of their own: one over
// their placements, one over their steps' facts. Neither branches on the
// samples, whose gaps and kinds come and go at random. The useful work is
// summed in visiting order; adding 0.0 for a sample without any leaves a sum
// as it was (the sums are never -0.0).
template <typename Samples, typename Facts, std::size_t block_size>
[[gnu::always_inline]] inline void add_to_visit(VisitTotals& made, const Samples& samples,
                                                std::size_t first, Facts& facts,
                                                const std::array<VisitMatch, block_size>& matches,
                                                std::size_t waiting, std::uint32_t visit) {
    detail::AscendingUnion covered = made.covered;
    std::uint64_t first_offset = made.first_offset;
    std::uint64_t last_offset = made.last_offset;
    std::uint32_t* const cycles = made.cycles.data() + made.cycle_count;
    for (std::size_t index = 0; index < waiting; ++index) {
        const VisitMatch match = matches[index];
        const std::uint64_t end = match.offset + match.cycles;
        covered.add(match.offset, end);
        first_offset = std::min(first_offset, match.offset);
        last_offset = std::max(last_offset, end);
        cycles[index] = match.cycles;
    }
    made.covered = covered;
    made.cycle_count += waiting;
    made.first_offset = first_offset;
    made.last_offset = last_offset;

    double useful_cycles = made.useful_cycles;
    double physical_work_cycles = made.physical_work_cycles;
    std::uint64_t estimated_work_cycles = made.estimated_work_cycles;
    std::uint64_t phase_count = made.phase_count;
    for (std::size_t index = 0; index < waiting; ++index) {
        const VisitMatch match = matches[index];
        const auto& sample = samples[first + match.at];
        auto&& step = facts(sample);
        // The annotation describes the whole sample: a cut one has none.
        const bool counts = step.useful.has_value() && match.cycles == duration(sample);
        const detail::UsefulWork work = step.useful.value_or(detail::UsefulWork{});
        useful_cycles += counts ? work.useful_cycles : 0.0;
        physical_work_cycles += counts ? work.physical_work_cycles : 0.0;
        estimated_work_cycles += counts ? match.cycles : 0U;
        if (step.phase_pair >= made.pair_visit.size()) [[unlikely]] {
            grow_pair_visits(made.pair_visit, step.phase_pair);
        }
        std::uint32_t& pair_visit = made.pair_visit[step.phase_pair];
        phase_count += pair_visit != visit ? 1U : 0U;
        pair_visit = visit;
    }
    made.useful_cycles = useful_cycles;
    made.physical_work_cycles = physical_work_cycles;
    made.estimated_work_cycles = estimated_work_cycles;
    made.phase_count = phase_count;
}

// Visits every sample once: the span, the match, and the matched sample's
// share of its group (and, per step, of its step's tally).
//
// The samples of a tile go in blocks. The counts of a block's matched
// samples wait until the end of the block and are then counted in one tight
// loop: the tables they land in are too large for the first-level cache, and
// counting them between the other work of each sample would leave few misses
// in flight at a time.
template <Tallying tallying, typename Profile, typename Filters, typename Facts, typename Tallies>
void visit_samples(const Profile& profile, Pass& pass, Filters& filters, Facts& facts,
                   Tallies& tallies) {
    // Long blocks keep the counting loop long; 1024 waiting counts take
    // 8 KiB of stack.
    constexpr std::size_t block_size = 1024;
    const Query& query = pass.query;
    GroupTable& groups = pass.groups;
    const std::uint32_t base = pass.base;
    const std::uint64_t crop = pass.crop;
    const bool unique_tiles = pass.unique_tiles;
    const bool listing = pass.listed.wanted();
    const bool any_offset = query.at_offset.has_value();
    // The span is the latest end after the crop, that is the latest end
    // before it less the crop: only the latter is kept per sample.
    std::uint64_t latest_raw_end = 0;
    std::uint64_t matched = pass.matched;
    std::array<PendingCount, block_size> pending;
    // Per visit only; an empty stand-in otherwise, so that the other passes'
    // frames stay as small as they were.
    std::conditional_t<tallying == Tallying::PerVisit, std::array<VisitMatch, block_size>,
                       std::array<VisitMatch, 0>>
        visit_matches;
    // The groups met during the visit, as `count_block` notes them: the
    // first 64 as bits here, the others in `met`, which lives in the pass.
    std::uint64_t met_first = 0;
    VisitGroups& met = pass.met;
    for (std::size_t index = 0; index < profile.tiles.size(); ++index) {
        const auto& samples = profile.tiles[index].samples;
        TileVisit visit{static_cast<std::uint32_t>(index), profile.tiles[index].physical_tile};
        if (!detail::tile_passes(query, visit.physical_tile)) {
            // No sample can match: they only stretch the span.
            for (const auto& sample : samples) {
                latest_raw_end = std::max(latest_raw_end, raw_end_of(sample, base));
            }
            continue;
        }
        if constexpr (tallying == Tallying::PerVisit) {
            if (pass.visit.cycles.size() < samples.size()) {
                pass.visit.cycles.resize(samples.size());
            }
        }
        for (std::size_t first = 0; first < samples.size(); first += block_size) {
            const std::size_t last = std::min(samples.size(), first + block_size);
            std::size_t waiting = 0;
            for (std::size_t at = first; at < last; ++at) {
                const auto& sample = samples[at];
                const bool step_passes = filters(sample).passes;
                // Every sample stretches the span, whether it matches or not.
                latest_raw_end = std::max(latest_raw_end, raw_end_of(sample, base));
                if (!step_passes) {
                    continue;
                }
                const std::uint32_t full_duration = duration(sample);
                const SamplePlacement placed =
                    place_interval(sample.start_cycle, full_duration, base, crop);
                if (!placement_passes(placed, any_offset, query)) {
                    continue;
                }
                ++matched;
                if constexpr (tallying == Tallying::PerVisit) {
                    if (visit.group == no_slot) [[unlikely]] {
                        visit.group = find_group(pass, visit.physical_tile,
                                                 detail::step_of(profile, sample), placed.offset);
                    }
                    visit_matches[waiting++] = VisitMatch{placed.offset, placed.cropped_duration,
                                                          static_cast<std::uint32_t>(at - first)};
                } else {
                    GroupShare share;
                    if constexpr (tallying == Tallying::PerStep) {
                        share = add_to_step_tally(tallies(sample), pass, profile, sample, facts,
                                                  visit, placed, full_duration);
                    } else {
                        auto&& step = facts(sample);
                        share =
                            add_to_group(pass, profile, sample, step, visit, placed, full_duration);
                    }
                    pending[waiting++] = PendingCount{share.flagged_group, placed.cropped_duration};
                }
                if (listing) {
                    offer(pass.listed,
                          Candidate{visit.physical_tile, placed.offset, placed.cropped_duration,
                                    &detail::step_of(profile, sample)});
                }
            }
            if constexpr (tallying == Tallying::PerVisit) {
                add_to_visit(pass.visit, samples, first, facts, visit_matches, waiting,
                             visit.index);
            } else {
                // The visit's tile is counted once per group, at its end.
                met_first |= count_block<tallying>(pass, pending, waiting);
            }
        }
        if constexpr (tallying == Tallying::PerVisit) {
            if (visit.group != no_slot) {
                settle_visit(pass, profile, filters, index, visit.group);
            }
        } else {
            met.count(met_first, groups, visit.index, visit.physical_tile, unique_tiles);
            met_first = 0;
        }
    }
    if (unique_tiles) {
        met.hand_over(groups);
    }
    pass.span = std::max(pass.span, latest_raw_end > crop ? latest_raw_end - crop : 0);
    pass.matched = matched;
}

// ---------------------------------------------------------------------------
// Per-step tallies

// Per-step totals multiply a step's useful work by its number of samples,
// where the per-group pass adds it sample by sample in floating point. The
// two agree exactly when every figure is a whole number and every partial
// sum stays within the doubles' 53-bit integers; this holds for the figures
// of real captures, and when it does not the pass tallies per group.
template <typename Facts>
bool step_tallies_exact(Facts& facts, std::uint64_t sample_count) {
    if (sample_count >= std::numeric_limits<std::uint32_t>::max() ||
        facts.size() >= StepTally::has_useful_work - 1) {
        return false;
    }
    const double largest =
        static_cast<double>((std::uint64_t{1} << 53U) / std::max<std::uint64_t>(sample_count, 1));
    const auto whole = [largest](double value) {
        return value == std::floor(value) && value <= largest;
    };
    for (std::size_t index = 0; index < facts.size(); ++index) {
        const auto& useful = facts.entry(index).useful;
        if (useful && !(whole(useful->useful_cycles) && whole(useful->physical_work_cycles))) {
            return false;
        }
    }
    return true;
}

// Folds every step's tally into its group.
template <typename Facts, typename Tallies>
void fold_step_tallies(Pass& pass, Facts& facts, Tallies& tallies) {
    // Stretches come in step order, which is roughly time order: one run.
    constexpr std::uint64_t stretch_run = std::numeric_limits<std::uint64_t>::max() - 1;
    std::vector<std::uint64_t> useful(pass.groups.groups.size(), 0);
    std::vector<std::uint64_t> physical(pass.groups.groups.size(), 0);
    for (std::size_t index = 0; index < tallies.size(); ++index) {
        const StepTally& tally = tallies.entry(index);
        if (tally.group == no_slot) {
            continue;
        }
        const std::uint32_t group = tally.group & ~StepTally::has_useful_work;
        const StepFacts& step = facts.entry(index);
        Accumulator& totals = pass.groups.groups[group].totals;
        if (tally.low < tally.high) {
            totals.covered.add(stretch_run, tally.low, tally.high);
            totals.first_offset = std::min<std::uint64_t>(totals.first_offset, tally.low);
            totals.last_offset = std::max<std::uint64_t>(totals.last_offset, tally.high);
        }
        if (step.useful) {
            useful[group] += tally.count * static_cast<std::uint64_t>(step.useful->useful_cycles);
            physical[group] +=
                tally.count * static_cast<std::uint64_t>(step.useful->physical_work_cycles);
        }
        if (pass.pairs.record(step.phase_pair, group)) {
            totals.phase_pairs.push_back(step.phase_pair);
        }
    }
    for (std::size_t group = 0; group < pass.groups.groups.size(); ++group) {
        Accumulator& totals = pass.groups.groups[group].totals;
        totals.useful_cycles = static_cast<double>(useful[group] - totals.cut_useful_cycles);
        totals.physical_work_cycles =
            static_cast<double>(physical[group] - totals.cut_physical_work_cycles);
        // Counted in the accumulator while the pass counted in multisets,
        // apart once it listed them.
        totals.estimated_work_cycles +=
            pass.estimated_work_cycles[group] - totals.cut_estimated_work_cycles;
    }
}

// Describes every group's durations from the pass's lists.
void describe_from_lists(Pass& pass) {
    CycleLists::PieceSpace space;
    detail::EntryCounts counts;
    for (std::uint32_t group = 0; group < pass.groups.groups.size(); ++group) {
        pass.groups.groups[group].totals.described =
            detail::describe_cycles(pass.lists.pieces(group, space), counts, pass.scratch);
    }
}

// ---------------------------------------------------------------------------
// The query

// The query over either profile form.
template <typename Profile>
QueryReport run_query(const Profile& profile, const Query& query, const Timeline& timeline) {
    QueryReport result;
    result.clock_hz = profile.clock_hz;
    result.tile_count = profile.tiles.size();
    for (const auto& tile : profile.tiles) {
        result.sample_count += tile.samples.size();
    }
    result.at_offset = query.at_offset;

    Pass pass(query, timeline.origin, timeline.crop, detail::physical_tiles_unique(profile));
    auto filters = detail::step_facts<StepFilter>(profile, [&query](const ProfileStep& step) {
        return StepFilter{detail::step_passes(query, step)};
    });
    auto facts = detail::step_facts<StepFacts>(profile, [&pass](const ProfileStep& step) {
        return detail::query_pass::step_facts_of(step, pass.pairs);
    });
    bool per_step = false;
    if constexpr (decltype(facts)::shared) {
        per_step = !pass.by_tile && step_tallies_exact(facts, result.sample_count);
    }
    if (per_step) {
        if constexpr (decltype(facts)::shared) {
            auto tallies = detail::step_facts<StepTally>(
                profile, [](const ProfileStep& /*step*/) { return StepTally{}; });
            visit_samples<Tallying::PerStep>(profile, pass, filters, facts, tallies);
            fold_step_tallies(pass, facts, tallies);
        }
    } else if (pass.by_tile && pass.unique_tiles) {
        NoTallies none;
        visit_samples<Tallying::PerVisit>(profile, pass, filters, facts, none);
    } else {
        NoTallies none;
        visit_samples<Tallying::PerGroup>(profile, pass, filters, facts, none);
    }
    if (pass.counting == Counting::Lists) {
        describe_from_lists(pass);
    }

    // Under tile grouping a group only ever sees one tile visit, when tiles
    // are unique, and a pair is recorded once per visit; otherwise pairs may
    // repeat in a group's list.
    const bool pairs_repeat = !(pass.by_tile && pass.unique_tiles);
    result.matched_sample_count = pass.matched;
    result.profile_span_cycles = pass.span;
    result.profile_span_ms = cycles_to_ms(pass.span, profile.clock_hz);
    result.groups = detail::query_pass::ordered_summaries(
        pass.groups, query, pass.unique_tiles, pairs_repeat, result.tile_count, profile.clock_hz);
    result.samples = pass.listed.records();
    return result;
}

}  // namespace

QueryReport query(const ProfileReport& report, const Query& query) {
    return run_query(report, query, analysis_timeline(report, query.shared_clock));
}

QueryReport query(const CompactProfile& profile, const Query& query) {
    return run_query(profile, query, analysis_timeline(profile, query.shared_clock));
}

QueryReport query(const ProfileReport& report, const Query& query, const Timeline& timeline) {
    return run_query(report, query, timeline);
}

QueryReport query(const CompactProfile& profile, const Query& query, const Timeline& timeline) {
    return run_query(profile, query, timeline);
}

}  // namespace quarn_profile
