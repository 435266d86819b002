#include "quarn_profile/query.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quarn_package/metadata_names.hpp"

#include "number_text.hpp"
#include "phase_key.hpp"
#include "profile_form.hpp"
#include "quarn_profile/statistics.hpp"
#include "quarn_profile/time_base.hpp"
#include "query_engine.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::CycleSample;
using quarn_package::profile::ProfileMetadata;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;
namespace metadata = quarn_package::profile::metadata;

namespace {

constexpr std::string_view no_kernel_name = "(no kernel)";
constexpr std::string_view missing_value_name = "(missing)";

// ---------------------------------------------------------------------------
// Metadata

const ProfileMetadata* first_entry(const ProfileStep& step, std::string_view name) noexcept {
    for (const auto& entry : step.metadata) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

// Any entry may satisfy a filter, so several entries sharing a name each get
// their chance.
bool satisfies(const ProfileStep& step, const MetadataFilter& filter) noexcept {
    return std::any_of(step.metadata.begin(), step.metadata.end(), [&](const auto& entry) {
        return entry.name == filter.name && (!filter.value || entry.value == *filter.value);
    });
}

// A metadata number usable as a work figure: the first entry with the name,
// parsed, finite and not negative. A later entry never stands in for a
// malformed first one.
std::optional<double> work_figure(const ProfileStep& step, std::string_view name) noexcept {
    const ProfileMetadata* entry = first_entry(step, name);
    if (entry == nullptr) {
        return std::nullopt;
    }
    const std::optional<double> value = detail::parse_decimal(entry->value);
    if (!value || !std::isfinite(*value) || *value < 0.0) {
        return std::nullopt;
    }
    return value;
}

// ---------------------------------------------------------------------------
// Matching criteria, in the order they are tested

bool kind_passes(const Query& query, const ProfileStep& step) noexcept {
    return !query.kind || *query.kind == step.kind;
}

bool kernel_passes(const Query& query, const ProfileStep& step) noexcept {
    return !query.kernel || *query.kernel == step.kernel;
}

bool operation_passes(const Query& query, const ProfileStep& step) noexcept {
    return !query.operation_contains ||
           step.operation.find(*query.operation_contains) != std::string::npos;
}

bool phase_passes(const Query& query, const ProfileStep& step) noexcept {
    return query.phases.empty() || query.phases.contains(step.phase);
}

bool metadata_passes(const Query& query, const ProfileStep& step) noexcept {
    return std::all_of(query.metadata.begin(), query.metadata.end(),
                       [&](const MetadataFilter& filter) { return satisfies(step, filter); });
}

// ---------------------------------------------------------------------------
// Group names

// Unknown codes fall back to the default grouping rather than to no group.
GroupBy effective_grouping(GroupBy group_by) noexcept {
    switch (group_by) {
        case GroupBy::Kind:
        case GroupBy::Kernel:
        case GroupBy::Operation:
        case GroupBy::Phase:
        case GroupBy::Tile:
        case GroupBy::Metadata:
            return group_by;
    }
    return GroupBy::Kernel;
}

std::string_view metadata_group_key(const Query& query) noexcept {
    return query.metadata_key ? std::string_view(*query.metadata_key) : std::string_view();
}

std::string_view metadata_group_value(const Query& query, const ProfileStep& step) noexcept {
    const ProfileMetadata* entry = first_entry(step, metadata_group_key(query));
    return entry != nullptr ? std::string_view(entry->value) : missing_value_name;
}

// Groupings whose names are built from numbers are found by a number that
// stands for the name one to one, so that finding a group formats nothing.
bool grouped_by_number(GroupBy grouping) noexcept {
    return grouping == GroupBy::Kind || grouping == GroupBy::Phase || grouping == GroupBy::Tile;
}

// Kind codes outside the enumeration all share the one name "unknown", so they
// share one number too.
std::uint64_t kind_group_number(StepKind kind) noexcept {
    switch (kind) {
        case StepKind::Exchange:
        case StepKind::Compute:
        case StepKind::Synchronization:
        case StepKind::Idle:
            return static_cast<std::uint64_t>(kind);
    }
    return 4;
}

std::uint64_t group_number(GroupBy grouping, std::uint32_t tile, const ProfileStep& step) noexcept {
    switch (grouping) {
        case GroupBy::Kind:
            return kind_group_number(step.kind);
        case GroupBy::Phase:
            return detail::packed_phase_key(step.epoch, step.phase);
        case GroupBy::Tile:
            return tile;
        default:
            return 0;
    }
}

// The name of a group found by its text; it refers into the step or to a
// constant and lives as long as both.
std::string_view group_name_view(const Query& query, GroupBy grouping,
                                 const ProfileStep& step) noexcept {
    switch (grouping) {
        case GroupBy::Kind:
            return kind_name(step.kind);
        case GroupBy::Operation:
            return step.operation;
        case GroupBy::Metadata:
            return metadata_group_value(query, step);
        default:
            return step.kernel.empty() ? no_kernel_name : std::string_view(step.kernel);
    }
}

// ---------------------------------------------------------------------------
// Group ordering

std::strong_ordering by_name(const GroupSummary& left, const GroupSummary& right) noexcept {
    // char_traits<char> compares as unsigned bytes, so upper case sorts first
    // and a proper prefix before the longer name.
    return left.name.compare(right.name) <=> 0;
}

std::strong_ordering primary_order(SortBy sort_by, const GroupSummary& left,
                                   const GroupSummary& right) noexcept {
    switch (sort_by) {
        case SortBy::WorkCycles:
            return right.work_cycles <=> left.work_cycles;
        case SortBy::MaximumCycles:
            return right.maximum_cycles <=> left.maximum_cycles;
        case SortBy::Samples:
            return right.sample_count <=> left.sample_count;
        case SortBy::Name:
            return by_name(left, right);
        case SortBy::PhaseCycles:
            break;
    }
    return right.phase_cycles <=> left.phase_cycles;
}

// ---------------------------------------------------------------------------
// The pass over the samples

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};

// The groups of one query in creation order. The hash tables only find a
// group; nothing is ever read in their order.
struct GroupTable {
    struct Group {
        std::string name;
        Accumulator totals;
    };
    std::vector<Group> groups;
    std::unordered_map<std::uint64_t, std::uint32_t> by_number;
    std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> by_name;
};

std::uint32_t create_group(GroupTable& table, GroupKey key, std::uint64_t offset) {
    Accumulator totals;
    totals.dimensions = std::move(key.dimensions);
    totals.first_offset = offset;
    table.groups.push_back(GroupTable::Group{std::move(key.name), std::move(totals)});
    return static_cast<std::uint32_t>(table.groups.size() - 1);
}

// The index of the sample's group, created from the sample when the group is
// new. Only a new group allocates its name and dimensions.
std::uint32_t group_of(GroupTable& table, const Query& query, std::uint32_t tile,
                       const ProfileStep& step, std::uint64_t offset) {
    const GroupBy grouping = effective_grouping(query.group_by);
    const auto next = static_cast<std::uint32_t>(table.groups.size());
    if (grouped_by_number(grouping)) {
        const auto [found, inserted] =
            table.by_number.try_emplace(group_number(grouping, tile, step), next);
        if (!inserted) {
            return found->second;
        }
        return create_group(table, detail::group_key(query, tile, step), offset);
    }
    const std::string_view name = group_name_view(query, grouping, step);
    if (const auto found = table.by_name.find(name); found != table.by_name.end()) {
        return found->second;
    }
    table.by_name.emplace(std::string(name), next);
    return create_group(table, detail::group_key(query, tile, step), offset);
}

// Numbers the distinct (phase, epoch) pairs of the steps met, so that a
// group's phases are counted without an ordered set per group.
class PhasePairs {
  public:
    std::uint32_t number_of(const ProfileStep& step) {
        const std::uint64_t key = detail::packed_phase_key(step.epoch, step.phase);
        const auto [found, fresh] =
            numbers_.try_emplace(key, static_cast<std::uint32_t>(numbers_.size()));
        if (fresh) {
            recorded_for_.emplace_back();
        }
        return found->second;
    }

    // Whether `pair` has not been recorded for `group` lately; marks it
    // recorded for `group`. A pair is remembered for the last few groups it
    // was recorded for, as the samples of one phase alternate between a few
    // groups; a pair recorded again for a group is a repeat that the
    // group's summary removes.
    bool record(std::uint32_t pair, std::uint32_t group) {
        Recent& recent = recorded_for_[pair];
        if (std::find(recent.groups.begin(), recent.groups.end(), group) != recent.groups.end()) {
            return false;
        }
        recent.groups[recent.next] = group;
        recent.next = (recent.next + 1) % recent.groups.size();
        return true;
    }

  private:
    struct Recent {
        std::array<std::uint32_t, 4> groups{detail::no_slot, detail::no_slot, detail::no_slot,
                                            detail::no_slot};
        std::size_t next = 0;
    };

    std::unordered_map<std::uint64_t, std::uint32_t> numbers_;
    std::vector<Recent> recorded_for_;  // the groups a pair was last recorded for
};

// Whether a step's samples can match at all. Kept apart from the rest of
// the facts, in a table small enough to stay in cache, because every sample
// is tested and most samples of a narrow query fail.
struct StepFilter {
    bool passes = false;
};

// What the query needs of a matching step, and the slots it fills on first
// use.
struct StepFacts {
    std::optional<UsefulWork> useful;
    std::uint32_t phase_pair = 0;
    // The step's group, under a grouping that depends on the step alone.
    std::uint32_t group = detail::no_slot;
    // The group this step's phase pair was last recorded for.
    std::uint32_t pair_group = detail::no_slot;
};

StepFacts step_facts_of(const ProfileStep& step, PhasePairs& pairs) {
    StepFacts facts;
    facts.useful = detail::useful_work(step);
    facts.phase_pair = pairs.number_of(step);
    return facts;
}

// The listed samples: the first `limit` candidates in listing order, kept in
// a heap whose top is the last of them, so that a pass over millions of
// matches costs a comparison each and never holds more than `limit`.
class SampleList {
  public:
    explicit SampleList(std::uint64_t limit) : limit_(limit) {}

    bool wanted() const noexcept { return limit_ > 0; }

    void offer(const Candidate& candidate) {
        const Ranked next{candidate, seen_++};
        if (kept_.size() < limit_) {
            kept_.push_back(next);
            std::push_heap(kept_.begin(), kept_.end(), listed_before);
        } else if (listed_before(next, kept_.front())) {
            std::pop_heap(kept_.begin(), kept_.end(), listed_before);
            kept_.back() = next;
            std::push_heap(kept_.begin(), kept_.end(), listed_before);
        }
    }

    std::vector<SampleRecord> records() {
        std::sort_heap(kept_.begin(), kept_.end(), listed_before);
        std::vector<SampleRecord> records;
        records.reserve(kept_.size());
        for (const Ranked& ranked : kept_) {
            records.push_back(sample_record(ranked.candidate));
        }
        return records;
    }

  private:
    struct Ranked {
        Candidate candidate;
        std::uint64_t visited = 0;  // visiting order, the last tie-breaker
    };

    // Longest first, then by tile, then by offset, then in visiting order.
    static bool listed_before(const Ranked& left, const Ranked& right) noexcept {
        const Candidate& a = left.candidate;
        const Candidate& b = right.candidate;
        if (a.duration != b.duration) {
            return a.duration > b.duration;
        }
        if (a.tile != b.tile) {
            return a.tile < b.tile;
        }
        if (a.offset != b.offset) {
            return a.offset < b.offset;
        }
        return left.visited < right.visited;
    }

    std::uint64_t limit_ = 0;
    std::uint64_t seen_ = 0;
    std::vector<Ranked> kept_;
};

// Adds one matched sample of tile visit `visit` to `totals`: placed at
// `offset` with cropped duration `sample_duration` out of its own
// `full_duration`.
void add_sample(Accumulator& totals, const StepFacts& step, std::uint32_t visit,
                std::uint32_t full_duration, std::uint64_t offset, std::uint32_t sample_duration) {
    const std::uint64_t end = offset + sample_duration;
    totals.covered.add(visit, offset, end);
    // The annotation describes the whole sample, so only an uncut sample's
    // time can be weighed against it: a cut sample never contributes useful
    // work.
    if (step.useful && sample_duration == full_duration) {
        totals.useful_cycles += step.useful->useful_cycles;
        totals.physical_work_cycles += step.useful->physical_work_cycles;
        totals.estimated_work_cycles += sample_duration;
    }
    totals.first_offset = std::min(totals.first_offset, offset);
    totals.last_offset = std::max(totals.last_offset, end);
}

// The summary of a finished group; consumes the accumulator's lists.
// `pairs_repeat` tells whether its phase pair numbers may repeat.
GroupSummary summarize_group(std::string name, Accumulator& totals, bool unique_tiles,
                             bool pairs_repeat, std::uint64_t report_tile_count,
                             std::uint64_t clock_hz, std::vector<std::uint32_t>& scratch) {
    GroupSummary summary;
    summary.phase_cycles = totals.covered.length();
    summary.name = std::move(name);
    summary.dimensions = std::move(totals.dimensions);
    const detail::CycleMultiset::Description durations = totals.durations.describe(scratch);
    summary.sample_count = durations.size;
    summary.tile_count = totals.tiles.count(unique_tiles);
    if (pairs_repeat) {
        std::sort(totals.phase_pairs.begin(), totals.phase_pairs.end());
        totals.phase_pairs.erase(std::unique(totals.phase_pairs.begin(), totals.phase_pairs.end()),
                                 totals.phase_pairs.end());
    }
    summary.phase_count = totals.phase_pairs.size();
    summary.phase_ms = cycles_to_ms(summary.phase_cycles, clock_hz);
    summary.work_cycles = durations.sum;
    const auto phase_cycles = static_cast<double>(summary.phase_cycles);
    if (summary.phase_cycles > 0) {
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
    if (totals.estimated_work_cycles > 0 && summary.phase_cycles > 0 && report_tile_count > 0) {
        summary.device_useful_utilization =
            totals.useful_cycles / (phase_cycles * static_cast<double>(report_tile_count));
    }
    if (summary.sample_count > 0) {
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
    if (query.limit && *query.limit < summaries.size()) {
        summaries.resize(static_cast<std::size_t>(*query.limit));
    }
    return summaries;
}

// Where a matched sample's count, work, useful work and covered time are
// gathered: in its group's accumulator as the sample is met, or first in its
// step's entry of the compact form's step table, folded into the groups at
// the end (see `StepTally`).
enum class Tallying { PerGroup, PerStep };

// The totals of one step's matched samples on the compact form, where every
// sample of the step reaches the same entry; 16 bytes, so that the table of a
// large capture stays in cache next to the groups' cycle counts.
//
// A step runs at about the same time on every tile, so its samples mostly
// overlap one another: [`low`, `high`) is the covered stretch of the samples
// merged so far, each of them overlapping or touching it, and only a sample
// that does not (or that ends beyond 32-bit offsets) goes to its group's
// interval union at once. `group` carries the flag `has_useful_work` in its
// top bit.
struct StepTally {
    static constexpr std::uint32_t has_useful_work = 1U << 31U;

    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::uint32_t count = 0;
    std::uint32_t group = detail::no_slot;
};

// The tallies of a pass that tallies per group.
struct NoTallies {};

// The state of one query's pass over the samples.
struct Pass {
    Pass(const Query& options, std::uint32_t origin, std::uint64_t cut, bool unique)
        : query(options),
          base(origin),
          crop(cut),
          by_tile(effective_grouping(options.group_by) == GroupBy::Tile),
          unique_tiles(unique),
          listed(options.sample_limit) {}

    const Query& query;
    std::uint32_t base;
    std::uint64_t crop;
    bool by_tile;
    bool unique_tiles;
    GroupTable groups;
    PhasePairs pairs;
    SampleList listed;
    std::uint64_t span = 0;
    std::uint64_t matched = 0;
};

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
    tally.group =
        group_of(pass.groups, pass.query, tile, detail::step_of(profile, sample), placed.offset);
    if (step.useful) {
        tally.group |= StepTally::has_useful_work;
    }
    if (placed.end <= std::numeric_limits<std::uint32_t>::max()) {
        tally.low = static_cast<std::uint32_t>(placed.offset);
        tally.high = static_cast<std::uint32_t>(placed.end);
    } else {
        // An empty stretch that only a sample spanning all 32-bit offsets
        // could join; the sample itself stays apart.
        tally.low = std::numeric_limits<std::uint32_t>::max();
        tally.high = 0;
    }
}

[[gnu::noinline]] void offer(SampleList& listed, const Candidate& candidate) {
    listed.offer(candidate);
}

// Where a sample ends on the timeline before the crop.
template <typename Sample>
std::uint64_t raw_end_of(const Sample& sample, std::uint32_t base) noexcept {
    return std::uint64_t{counter_distance(base, sample.start_cycle)} +
           counter_distance(sample.start_cycle, sample.end_cycle);
}

// A matched sample's cycle count, waiting to be counted into its group;
// `group` carries `StepTally::has_useful_work` when the sample's estimated
// work counts too.
struct PendingCount {
    std::uint32_t group = 0;
    std::uint32_t cycles = 0;
};

// The groups met during one tile visit, as bits for the first 64 groups, so
// that a group's tiles are counted once per visit rather than per sample.
class VisitGroups {
  public:
    // Returns false for a group without a bit, which the caller counts itself.
    bool add(std::uint32_t group) noexcept {
        if (group >= 64) [[unlikely]] {
            return false;
        }
        bits_ |= std::uint64_t{1} << group;
        return true;
    }

    // Counts the visit's tile for every group met, and starts afresh.
    void count(GroupTable& groups, std::uint32_t visit, std::uint32_t tile, bool unique_tiles) {
        for (; bits_ != 0; bits_ &= bits_ - 1) {
            const auto group = static_cast<std::size_t>(std::countr_zero(bits_));
            groups.groups[group].totals.tiles.add(visit, tile, unique_tiles);
        }
    }

  private:
    std::uint64_t bits_ = 0;
};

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
    VisitGroups visit_groups;
    for (std::size_t visit_index = 0; visit_index < profile.tiles.size(); ++visit_index) {
        const auto& tile = profile.tiles[visit_index];
        const auto visit = static_cast<std::uint32_t>(visit_index);
        const std::uint32_t physical_tile = tile.physical_tile;
        std::uint32_t tile_group = detail::no_slot;
        const auto& samples = tile.samples;
        if (!detail::tile_passes(query, physical_tile)) {
            for (const auto& sample : samples) {
                latest_raw_end = std::max(latest_raw_end, raw_end_of(sample, base));
            }
            continue;
        }
        for (std::size_t first = 0; first < samples.size(); first += block_size) {
            const std::size_t last = std::min(samples.size(), first + block_size);
            std::size_t waiting = 0;
            for (std::size_t index = first; index < last; ++index) {
                const auto& sample = samples[index];
                const bool passes = filters(sample).passes;
                // Every sample stretches the span, whether it matches or not.
                latest_raw_end = std::max(latest_raw_end, raw_end_of(sample, base));
                if (!passes) {
                    continue;
                }
                const std::uint32_t full_duration =
                    counter_distance(sample.start_cycle, sample.end_cycle);
                const SamplePlacement placed =
                    place_interval(sample.start_cycle, full_duration, base, crop);
                if (placed.cropped_duration == 0 ||
                    (any_offset &&
                     !detail::offset_passes(query, placed.offset, placed.cropped_duration))) {
                    continue;
                }
                ++matched;
                const std::uint32_t sample_duration = placed.cropped_duration;
                std::uint32_t group = 0;
                std::uint32_t flagged_group = 0;
                if constexpr (tallying == Tallying::PerStep) {
                    StepTally& tally = tallies(sample);
                    if (tally.group == detail::no_slot) [[unlikely]] {
                        start_tally(tally, pass, profile, sample, facts(sample), physical_tile,
                                    placed);
                    }
                    group = tally.group & ~StepTally::has_useful_work;
                    flagged_group = tally.group;
                    ++tally.count;
                    if (placed.offset <= tally.high && placed.end >= tally.low &&
                        placed.end <= std::numeric_limits<std::uint32_t>::max()) {
                        tally.low = static_cast<std::uint32_t>(
                            std::min<std::uint64_t>(tally.low, placed.offset));
                        tally.high = static_cast<std::uint32_t>(
                            std::max<std::uint64_t>(tally.high, placed.end));
                    } else {
                        add_apart(groups.groups[group].totals, visit, placed.offset, placed.end);
                    }
                    if (sample_duration != full_duration) [[unlikely]] {
                        take_back_cut(groups.groups[group].totals, facts(sample), sample_duration);
                    }
                } else {
                    auto&& step = facts(sample);
                    if (pass.by_tile) {
                        if (tile_group == detail::no_slot) {
                            tile_group = group_of(groups, query, physical_tile,
                                                  detail::step_of(profile, sample), placed.offset);
                        }
                        group = tile_group;
                    } else {
                        if (step.group == detail::no_slot) {
                            step.group = group_of(groups, query, physical_tile,
                                                  detail::step_of(profile, sample), placed.offset);
                        }
                        group = step.group;
                    }
                    flagged_group = group;
                    Accumulator& totals = groups.groups[group].totals;
                    add_sample(totals, step, visit, full_duration, placed.offset, sample_duration);
                    if (step.pair_group != group) {
                        step.pair_group = group;
                        if (pass.pairs.record(step.phase_pair, group)) {
                            totals.phase_pairs.push_back(step.phase_pair);
                        }
                    }
                }
                if (!visit_groups.add(group)) {
                    groups.groups[group].totals.tiles.add(visit, physical_tile, unique_tiles);
                }
                pending[waiting++] = PendingCount{flagged_group, sample_duration};
                if (listing) {
                    offer(pass.listed, Candidate{physical_tile, placed.offset, sample_duration,
                                                 &detail::step_of(profile, sample)});
                }
            }
            for (std::size_t index = 0; index < waiting; ++index) {
                const PendingCount count = pending[index];
                if constexpr (tallying == Tallying::PerStep) {
                    Accumulator& totals =
                        groups.groups[count.group & ~StepTally::has_useful_work].totals;
                    totals.durations.add(count.cycles);
                    // Whole samples of steps with useful work are weighed
                    // against it; cut ones were taken back above.
                    const std::uint64_t useful_mask =
                        std::uint64_t{0} - std::uint64_t{count.group >> 31U};
                    totals.estimated_work_cycles += count.cycles & useful_mask;
                } else {
                    groups.groups[count.group].totals.durations.add(count.cycles);
                }
            }
        }
        visit_groups.count(groups, visit, physical_tile, unique_tiles);
    }
    pass.span = std::max(pass.span, latest_raw_end > crop ? latest_raw_end - crop : 0);
    pass.matched = matched;
}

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
        const std::optional<UsefulWork>& useful = facts.entry(index).useful;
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
        if (tally.group == detail::no_slot) {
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
        totals.estimated_work_cycles -= totals.cut_estimated_work_cycles;
    }
}

// The query over either profile form.
template <typename Profile>
QueryReport run_query(const Profile& profile, const Query& query) {
    QueryReport result;
    result.clock_hz = profile.clock_hz;
    result.tile_count = profile.tiles.size();
    for (const auto& tile : profile.tiles) {
        result.sample_count += tile.samples.size();
    }
    result.at_offset = query.at_offset;

    const std::uint32_t base = cycle_origin(profile);
    const std::uint64_t crop = query.shared_clock ? 0 : initial_sample_entry_span(profile, base);
    Pass pass(query, base, crop, detail::physical_tiles_unique(profile));
    auto filters = detail::step_facts<StepFilter>(profile, [&query](const ProfileStep& step) {
        return StepFilter{detail::step_passes(query, step)};
    });
    auto facts = detail::step_facts<StepFacts>(
        profile, [&pass](const ProfileStep& step) { return step_facts_of(step, pass.pairs); });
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
    } else {
        NoTallies none;
        visit_samples<Tallying::PerGroup>(profile, pass, filters, facts, none);
    }

    // Under tile grouping a group only ever sees one tile visit, when tiles
    // are unique, and a pair is recorded once per visit; otherwise pairs may
    // repeat in a group's list.
    const bool pairs_repeat = !(pass.by_tile && pass.unique_tiles);
    result.matched_sample_count = pass.matched;
    result.profile_span_cycles = pass.span;
    result.profile_span_ms = cycles_to_ms(pass.span, profile.clock_hz);
    result.groups = ordered_summaries(pass.groups, query, pass.unique_tiles, pairs_repeat,
                                      result.tile_count, profile.clock_hz);
    result.samples = pass.listed.records();
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Private steps

namespace detail {

bool step_passes(const Query& query, const ProfileStep& step) {
    return kind_passes(query, step) && kernel_passes(query, step) &&
           operation_passes(query, step) && phase_passes(query, step) &&
           metadata_passes(query, step);
}

bool tile_passes(const Query& query, std::uint32_t tile) noexcept {
    return query.tiles.empty() || query.tiles.contains(tile);
}

bool offset_passes(const Query& query, std::uint64_t offset,
                   std::uint32_t sample_duration) noexcept {
    if (!query.at_offset) {
        return true;
    }
    const std::uint64_t at = *query.at_offset;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t end =
        offset > most - sample_duration ? most : offset + std::uint64_t{sample_duration};
    return at >= offset && at < end;
}

GroupKey group_key(const Query& query, std::uint32_t tile, const ProfileStep& step) {
    const GroupBy grouping = effective_grouping(query.group_by);
    GroupKey key;
    switch (grouping) {
        case GroupBy::Phase: {
            const std::string phase = std::to_string(step.phase);
            const std::string epoch = std::to_string(step.epoch);
            key.name = "phase " + phase + "/" + epoch;
            key.dimensions.emplace("phase", phase);
            key.dimensions.emplace("epoch", epoch);
            break;
        }
        case GroupBy::Tile: {
            const std::string number = std::to_string(tile);
            key.name = "tile " + number;
            key.dimensions.emplace("physicalTile", number);
            break;
        }
        case GroupBy::Metadata: {
            key.name = std::string(metadata_group_value(query, step));
            key.dimensions.emplace("metadataKey", std::string(metadata_group_key(query)));
            key.dimensions.emplace("metadataValue", key.name);
            break;
        }
        default:
            key.name = std::string(group_name_view(query, grouping, step));
            break;
    }
    return key;
}

std::optional<UsefulWork> useful_work(const ProfileStep& step) {
    const std::optional<double> useful = work_figure(step, metadata::useful_cycles);
    if (!useful) {
        return std::nullopt;
    }
    const std::optional<double> physical = work_figure(step, metadata::physical_work_cycles);
    if (!physical || *physical < *useful) {
        return std::nullopt;
    }
    return UsefulWork{*useful, *physical};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public operations

bool matches_query(const Query& query, std::uint32_t tile, const CycleSample& sample,
                   std::uint64_t offset, std::uint32_t sample_duration) {
    // Side-effect free tests, so their order only decides what is skipped.
    return detail::step_passes(query, sample.step) && detail::tile_passes(query, tile) &&
           detail::offset_passes(query, offset, sample_duration);
}

GroupKey group_key(const Query& query, std::uint32_t tile, const CycleSample& sample) {
    return detail::group_key(query, tile, sample.step);
}

std::optional<UsefulWork> useful_work(const CycleSample& sample) {
    return detail::useful_work(sample.step);
}

std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left,
                                    const GroupSummary& right) {
    if (const auto primary = primary_order(sort_by, left, right); primary != 0) {
        return primary;
    }
    if (const auto by_offset = left.first_offset <=> right.first_offset; by_offset != 0) {
        return by_offset;
    }
    return by_name(left, right);
}

SampleRecord sample_record(Candidate candidate) {
    const ProfileStep& step = *candidate.step;
    SampleRecord record;
    record.physical_tile = candidate.tile;
    record.offset = candidate.offset;
    record.duration = candidate.duration;
    record.phase = step.phase;
    record.epoch = step.epoch;
    record.kind = std::string(kind_name(step.kind));
    record.operation = step.operation;
    record.kernel = step.kernel;
    record.metadata.reserve(step.metadata.size());
    for (const auto& entry : step.metadata) {
        record.metadata.push_back(MetadataEntry{entry.name, entry.value});
    }
    return record;
}

QueryReport query(const ProfileReport& report, const Query& query) {
    return run_query(report, query);
}

QueryReport query(const CompactProfile& profile, const Query& query) {
    return run_query(profile, query);
}

}  // namespace quarn_profile
