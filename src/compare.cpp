#include "quarn_profile/compare.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "profile_form.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/rank_test.hpp"
#include "quarn_profile/statistics.hpp"
#include "quarn_profile/time_base.hpp"
#include "query/group_key.hpp"
#include "select_rank.hpp"
#include "step_identity.hpp"

namespace quarn_profile {

namespace {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;

FigureChange change_of(double base, double candidate) {
    FigureChange change;
    change.base = base;
    change.candidate = candidate;
    change.absolute = candidate - base;
    if (base != 0.0) {
        change.relative = (candidate - base) / base;
    }
    return change;
}

Query grouping_query(const CompareOptions& options) {
    Query query;
    query.group_by = options.group_by;
    query.metadata_key = options.metadata_key;
    query.shared_clock = options.shared_clock;
    query.sort_by = SortBy::Name;
    return query;
}

// What one pass over a run's samples gathers for the comparison.
struct RunDurations {
    // Every group's values for the rank test, from the samples as the query
    // counts them (cropped, and only those that keep some length after the
    // crop): a compute or idle sample's duration, and for barrier and
    // exchange samples one value per occurrence of their step (see
    // `add_occurrence_values`).
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_group;
    // The summed cropped durations of compute and of exchange samples: the
    // work a query filtered to that kind reports.
    std::uint64_t compute_work = 0;
    std::uint64_t exchange_work = 0;
};

// Barrier and exchange samples are not independent draws: every tile at a
// barrier waits for the same last arrival, and one straggler lengthens the
// waits of all the others together. Tested sample by sample, two runs of one
// program whose stragglers hit different barriers differ "significantly" in
// most pairs. So such a step's samples count as one value per occurrence,
// the k-th sample of the step on each tile making up its k-th occurrence, and
// the value is their median (the lower one for an even count, as percentiles
// are taken). Compute samples are independent, and stay one value each.
bool collective(StepKind kind) {
    return kind == StepKind::Synchronization || kind == StepKind::Exchange;
}

// A collective step's sample as the pass meets it: the k-th sample of the
// step on its tile belongs to occurrence k.
struct CollectiveSample {
    std::uint32_t step = 0;
    std::uint32_t occurrence = 0;
    std::uint32_t cycles = 0;
};

// Adds one value per occurrence of every collective step to the step's
// group, steps in order and each step's occurrences in order: the median of
// the occurrence's samples. The pass lists the samples one after the other
// and they are sorted by step here, in a loop of their own: written to one
// list per step as the pass met them, they touched a cache line of their own
// per sample, and gathering took 2.5 times as long.
void add_occurrence_values(const std::vector<CollectiveSample>& met, std::size_t steps,
                           const std::vector<std::vector<std::uint32_t>*>& step_groups) {
    struct Entry {
        std::uint32_t occurrence = 0;
        std::uint32_t cycles = 0;
    };
    std::vector<std::size_t> starts(steps + 1, 0);
    for (const CollectiveSample& sample : met) {
        ++starts[std::size_t{sample.step} + 1];
    }
    for (std::size_t step = 0; step < steps; ++step) {
        starts[step + 1] += starts[step];
    }
    std::vector<Entry> by_step(met.size());
    {
        std::vector<std::size_t> filled(starts.begin(), starts.end() - 1);
        for (const CollectiveSample& sample : met) {
            by_step[filled[sample.step]++] = Entry{sample.occurrence, sample.cycles};
        }
    }
    std::vector<std::size_t> at;
    std::vector<std::uint32_t> cycles;
    for (std::size_t step = 0; step < steps; ++step) {
        const std::span<const Entry> entries(by_step.data() + starts[step],
                                             starts[step + 1] - starts[step]);
        if (entries.empty()) {
            continue;
        }
        // Sorted by occurrence, counting.
        std::uint32_t occurrences = 0;
        for (const Entry& entry : entries) {
            occurrences = std::max(occurrences, entry.occurrence + 1);
        }
        at.assign(std::size_t{occurrences} + 1, 0);
        for (const Entry& entry : entries) {
            ++at[std::size_t{entry.occurrence} + 1];
        }
        for (std::size_t k = 0; k < occurrences; ++k) {
            at[k + 1] += at[k];
        }
        cycles.resize(entries.size());
        for (const Entry& entry : entries) {
            cycles[at[entry.occurrence]++] = entry.cycles;
        }
        // `at[k]` is now where occurrence k ends.
        std::size_t first = 0;
        for (std::size_t k = 0; k < occurrences; ++k) {
            const std::size_t last = at[k];
            if (first == last) {
                continue;
            }
            step_groups[step]->push_back(
                detail::select_rank(std::span<std::uint32_t>(cycles.data() + first, last - first),
                                    percentile_rank(last - first, 50)));
            first = last;
        }
    }
}

RunDurations durations_of(const CompactProfile& profile, const Query& query,
                          const Timeline& timeline) {
    RunDurations run;
    const bool by_tile = query.group_by == GroupBy::Tile;
    // Samples per step first, so that every group's list is allocated once
    // at its final size rather than grown and copied.
    std::vector<std::uint64_t> per_step(profile.steps.size(), 0);
    for (const auto& tile : profile.tiles) {
        for (const auto& sample : tile.samples) {
            if (sample.step >= profile.steps.size()) {
                detail::throw_bad_step_index(profile);
            }
            ++per_step[sample.step];
        }
    }
    // Per step: its group's list (under tile grouping, where the step plays
    // no part, the tile's), which work total it adds to, and whether its
    // samples count per occurrence. Under tile grouping they count one by
    // one: a tile meets each occurrence once.
    enum class Work : std::uint8_t { None, Compute, Exchange };
    std::vector<std::vector<std::uint32_t>*> step_groups(profile.steps.size(), nullptr);
    std::vector<Work> step_work(profile.steps.size(), Work::None);
    std::vector<std::uint8_t> per_occurrence(profile.steps.size(), 0);
    for (std::size_t i = 0; i < profile.steps.size(); ++i) {
        const ProfileStep& step = profile.steps[i];
        step_work[i] = step.kind == StepKind::Compute    ? Work::Compute
                       : step.kind == StepKind::Exchange ? Work::Exchange
                                                         : Work::None;
        per_occurrence[i] = !by_tile && collective(step.kind) ? 1 : 0;
        if (!by_tile && per_step[i] != 0) {
            auto& group = run.by_group[detail::group_key(query, 0, step).name];
            if (per_occurrence[i] == 0) {
                group.reserve(group.capacity() + per_step[i]);
            }
            step_groups[i] = &group;
        }
    }
    // A table may list one step more than once (a document's inline steps
    // each take an entry): equal steps meet together, so a collective
    // step's occurrences are counted under the first equal entry that has
    // samples. Tables mostly list each step once, and the pass then skips
    // the lookup.
    std::vector<std::uint32_t> same_step(profile.steps.size(), 0);
    bool repeated = false;
    {
        detail::StepIndex first_equal;
        for (std::size_t i = 0; i < profile.steps.size(); ++i) {
            const auto index = static_cast<std::uint32_t>(i);
            same_step[i] = per_occurrence[i] != 0 && per_step[i] != 0
                               ? first_equal.find_or_add(profile.steps[i], index)
                               : index;
            repeated = repeated || same_step[i] != index;
        }
    }
    // The collective samples as the pass meets them, and how many samples of
    // each step the current tile has had.
    std::vector<CollectiveSample> collective_samples;
    {
        std::uint64_t count = 0;
        for (std::size_t i = 0; i < profile.steps.size(); ++i) {
            count += per_occurrence[i] != 0 ? per_step[i] : 0;
        }
        collective_samples.reserve(count);
    }
    std::vector<std::uint32_t> met_on_tile(profile.steps.size(), 0);
    std::vector<std::uint32_t> met_steps;
    for (const auto& tile : profile.tiles) {
        std::vector<std::uint32_t>* tile_group = nullptr;
        if (by_tile && !tile.samples.empty()) {
            tile_group = &run.by_group[detail::group_key(query, tile.physical_tile,
                                                         profile.steps[tile.samples[0].step])
                                           .name];
            tile_group->reserve(tile_group->capacity() + tile.samples.size());
        }
        for (const std::uint32_t step : met_steps) {
            met_on_tile[step] = 0;
        }
        met_steps.clear();
        for (const auto& sample : tile.samples) {
            std::uint32_t occurrence = 0;
            std::uint32_t step = sample.step;
            if (per_occurrence[sample.step] != 0) {
                step = repeated ? same_step[step] : step;
                // Counted before the crop, so that a cut sample does not
                // shift the tile's later occurrences.
                occurrence = met_on_tile[step]++;
                if (occurrence == 0) {
                    met_steps.push_back(step);
                }
            }
            const SamplePlacement at = place_interval(sample.start_cycle, duration(sample),
                                                      timeline.origin, timeline.crop);
            if (at.cropped_duration == 0) {
                continue;
            }
            if (per_occurrence[sample.step] != 0) {
                collective_samples.push_back({step, occurrence, at.cropped_duration});
            } else {
                (by_tile ? tile_group : step_groups[sample.step])->push_back(at.cropped_duration);
            }
            const Work work = step_work[sample.step];
            run.compute_work += work == Work::Compute ? at.cropped_duration : 0;
            run.exchange_work += work == Work::Exchange ? at.cropped_duration : 0;
        }
    }
    add_occurrence_values(collective_samples, profile.steps.size(), step_groups);
    return run;
}

std::map<std::string, GroupSummary> summaries_by_name(std::vector<GroupSummary>& groups) {
    std::map<std::string, GroupSummary> by_name;
    for (auto& group : groups) {
        std::string name = group.name;
        by_name.emplace(std::move(name), std::move(group));
    }
    return by_name;
}

std::uint64_t barrier_wait(const CompactProfile& profile, std::uint32_t origin) {
    std::uint64_t wait = 0;
    for (const auto& barrier : exchange_boundaries(profile, origin)) {
        wait += barrier.arrival_spread_cycles;
    }
    return wait;
}

int verdict_rank(Verdict verdict) {
    switch (verdict) {
        case Verdict::Slower:
            return 0;
        case Verdict::Faster:
            return 1;
        case Verdict::New:
            return 2;
        case Verdict::Gone:
            return 3;
        case Verdict::Unchanged:
            return 4;
    }
    return 5;
}

GroupChange compare_group(const std::string& name, const GroupSummary* base,
                          const GroupSummary* candidate,
                          const std::vector<std::uint32_t>* base_cycles,
                          const std::vector<std::uint32_t>* candidate_cycles,
                          const CompareOptions& options) {
    const GroupSummary none;
    const GroupSummary& b = base != nullptr ? *base : none;
    const GroupSummary& c = candidate != nullptr ? *candidate : none;
    GroupChange change;
    change.name = name;
    change.samples =
        change_of(static_cast<double>(b.sample_count), static_cast<double>(c.sample_count));
    change.work_cycles =
        change_of(static_cast<double>(b.work_cycles), static_cast<double>(c.work_cycles));
    change.phase_cycles =
        change_of(static_cast<double>(b.phase_cycles), static_cast<double>(c.phase_cycles));
    change.p50_cycles = change_of(b.p50_cycles, c.p50_cycles);
    change.p95_cycles = change_of(b.p95_cycles, c.p95_cycles);
    change.maximum_cycles = change_of(b.maximum_cycles, c.maximum_cycles);
    if (base == nullptr) {
        change.verdict = Verdict::New;
        return change;
    }
    if (candidate == nullptr) {
        change.verdict = Verdict::Gone;
        return change;
    }
    static const std::vector<std::uint32_t> empty;
    const RankTest test = mann_whitney_u(base_cycles != nullptr ? *base_cycles : empty,
                                         candidate_cycles != nullptr ? *candidate_cycles : empty);
    if (test.p_value) {
        change.u = test.u;
        change.p_value = test.p_value;
    }
    const FigureChange& median = change.p50_cycles;
    // A median that was 0 and moved at all has moved beyond any threshold.
    const bool beyond_noise = median.relative ? std::abs(*median.relative) > options.noise_threshold
                                              : median.candidate != median.base;
    if (test.p_value && *test.p_value < options.alpha && beyond_noise) {
        change.verdict = median.candidate > median.base ? Verdict::Slower : Verdict::Faster;
    }
    return change;
}

// Supersteps keyed by (epoch, closing phase, occurrence), in start order.
using SuperstepKey = std::tuple<std::uint32_t, std::optional<std::uint32_t>, std::uint32_t>;

std::vector<std::pair<SuperstepKey, const phases::PhaseWork*>> keyed(
    const std::vector<phases::PhaseWork>& phases) {
    std::map<std::pair<std::uint32_t, std::optional<std::uint32_t>>, std::uint32_t> seen;
    std::vector<std::pair<SuperstepKey, const phases::PhaseWork*>> out;
    for (const auto& phase : phases) {
        const std::uint32_t occurrence = seen[{phase.epoch, phase.next_exchange_phase}]++;
        out.push_back({{phase.epoch, phase.next_exchange_phase, occurrence}, &phase});
    }
    return out;
}

SuperstepChange compare_superstep(const SuperstepKey& key, const phases::PhaseWork* base,
                                  const phases::PhaseWork* candidate) {
    const phases::PhaseWork none;
    const phases::PhaseWork& b = base != nullptr ? *base : none;
    const phases::PhaseWork& c = candidate != nullptr ? *candidate : none;
    SuperstepChange change;
    std::tie(change.epoch, change.next_exchange_phase, change.occurrence) = key;
    change.in_base = base != nullptr;
    change.in_candidate = candidate != nullptr;
    change.span_cycles =
        change_of(static_cast<double>(b.span_cycles), static_cast<double>(c.span_cycles));
    change.work_cycles =
        change_of(static_cast<double>(b.work_cycles), static_cast<double>(c.work_cycles));
    change.occupancy = change_of(b.occupancy, c.occupancy);
    const auto spread = [](const phases::PhaseWork& p) {
        return p.exchange ? static_cast<double>(p.exchange->arrival_spread_cycles) : 0.0;
    };
    change.arrival_spread_cycles = change_of(spread(b), spread(c));
    if (base != nullptr && b.exchange) {
        change.base_last_arriving_tile = b.exchange->last_arriving_tile;
    }
    if (candidate != nullptr && c.exchange) {
        change.candidate_last_arriving_tile = c.exchange->last_arriving_tile;
    }
    change.last_arriving_tile_changed =
        change.in_base && change.in_candidate &&
        change.base_last_arriving_tile != change.candidate_last_arriving_tile;
    if (b.exchange_occupancy && c.exchange_occupancy && base != nullptr && candidate != nullptr) {
        change.exchange_occupancy = change_of(*b.exchange_occupancy, *c.exchange_occupancy);
    }
    return change;
}

std::string superstep_name(const SuperstepChange& s) {
    std::string name = "epoch " + std::to_string(s.epoch) +
                       (s.next_exchange_phase ? " phase " + std::to_string(*s.next_exchange_phase)
                                              : std::string(" open phase"));
    if (s.occurrence > 0) {
        name += " #" + std::to_string(s.occurrence + 1);
    }
    return name;
}

}  // namespace

RunComparison compare_profiles(const CompactProfile& base, const CompactProfile& candidate,
                               const CompareOptions& options) {
    return compare_profiles(base, candidate, options, analysis_timeline(base, options.shared_clock),
                            analysis_timeline(candidate, options.shared_clock));
}

RunComparison compare_profiles(const CompactProfile& base, const CompactProfile& candidate,
                               const CompareOptions& options, const Timeline& base_timeline,
                               const Timeline& candidate_timeline) {
    RunComparison result;
    result.base_clock_hz = base.clock_hz;
    result.candidate_clock_hz = candidate.clock_hz;
    result.same_clock = base.clock_hz == candidate.clock_hz;
    result.base_tile_count = base.tiles.size();
    result.candidate_tile_count = candidate.tiles.size();

    // The profile span counts every sample whatever the grouping, so the
    // grouping query gives it too.
    const Query grouping = grouping_query(options);
    QueryReport base_report = query(base, grouping, base_timeline);
    QueryReport candidate_report = query(candidate, grouping, candidate_timeline);
    result.span_cycles = change_of(static_cast<double>(base_report.profile_span_cycles),
                                   static_cast<double>(candidate_report.profile_span_cycles));
    if (result.same_clock && base.clock_hz != 0) {
        result.span_ms = change_of(base_report.profile_span_ms, candidate_report.profile_span_ms);
    }
    const RunDurations base_cycles = durations_of(base, grouping, base_timeline);
    const RunDurations candidate_cycles = durations_of(candidate, grouping, candidate_timeline);
    result.compute_work_cycles = change_of(static_cast<double>(base_cycles.compute_work),
                                           static_cast<double>(candidate_cycles.compute_work));
    result.exchange_cycles = change_of(static_cast<double>(base_cycles.exchange_work),
                                       static_cast<double>(candidate_cycles.exchange_work));
    result.barrier_wait_cycles =
        change_of(static_cast<double>(barrier_wait(base, base_timeline.origin)),
                  static_cast<double>(barrier_wait(candidate, candidate_timeline.origin)));

    const auto base_groups = summaries_by_name(base_report.groups);
    const auto candidate_groups = summaries_by_name(candidate_report.groups);
    std::vector<std::string> names;
    for (const auto& [name, group] : base_groups) {
        names.push_back(name);
    }
    for (const auto& [name, group] : candidate_groups) {
        if (!base_groups.contains(name)) {
            names.push_back(name);
        }
    }
    const auto find = [](const auto& map, const std::string& name) {
        const auto found = map.find(name);
        return found != map.end() ? &found->second : nullptr;
    };
    for (const auto& name : names) {
        result.groups.push_back(compare_group(
            name, find(base_groups, name), find(candidate_groups, name),
            find(base_cycles.by_group, name), find(candidate_cycles.by_group, name), options));
    }
    std::sort(result.groups.begin(), result.groups.end(), [](const auto& a, const auto& b) {
        return std::make_tuple(verdict_rank(a.verdict), -std::abs(a.phase_cycles.absolute),
                               std::string_view(a.name)) <
               std::make_tuple(verdict_rank(b.verdict), -std::abs(b.phase_cycles.absolute),
                               std::string_view(b.name));
    });

    const auto base_phases = phases::phase_work(base, base_timeline);
    const auto candidate_phases = phases::phase_work(candidate, candidate_timeline);
    const auto base_keyed = keyed(base_phases);
    const auto candidate_keyed = keyed(candidate_phases);
    std::map<SuperstepKey, const phases::PhaseWork*> candidate_by_key;
    for (const auto& [key, phase] : candidate_keyed) {
        candidate_by_key.emplace(key, phase);
    }
    std::map<SuperstepKey, const phases::PhaseWork*> base_by_key;
    for (const auto& [key, phase] : base_keyed) {
        base_by_key.emplace(key, phase);
        const auto found = candidate_by_key.find(key);
        result.supersteps.push_back(compare_superstep(
            key, phase, found != candidate_by_key.end() ? found->second : nullptr));
    }
    for (const auto& [key, phase] : candidate_keyed) {
        if (!base_by_key.contains(key)) {
            result.supersteps.push_back(compare_superstep(key, nullptr, phase));
        }
    }

    for (const auto& step : result.supersteps) {
        if (step.span_cycles.absolute != 0.0) {
            result.contributions.push_back(
                {Contribution::Part::Superstep, superstep_name(step), step.span_cycles.absolute});
        }
    }
    for (const auto& group : result.groups) {
        if (group.phase_cycles.absolute != 0.0) {
            result.contributions.push_back(
                {Contribution::Part::Group, group.name, group.phase_cycles.absolute});
        }
    }
    std::stable_sort(
        result.contributions.begin(), result.contributions.end(), [](const auto& a, const auto& b) {
            return std::make_tuple(-std::abs(a.change_cycles), a.part, std::string_view(a.name)) <
                   std::make_tuple(-std::abs(b.change_cycles), b.part, std::string_view(b.name));
        });
    if (result.contributions.size() > contribution_limit) {
        result.contributions.resize(contribution_limit);
    }
    return result;
}

RunComparison compare_profiles(const quarn_package::profile::ProfileReport& base,
                               const quarn_package::profile::ProfileReport& candidate,
                               const CompareOptions& options) {
    return compare_profiles(compact(base), compact(candidate), options);
}

std::string_view verdict_name(Verdict verdict) noexcept {
    switch (verdict) {
        case Verdict::Unchanged:
            return "unchanged";
        case Verdict::Slower:
            return "slower";
        case Verdict::Faster:
            return "faster";
        case Verdict::New:
            return "new";
        case Verdict::Gone:
            return "gone";
    }
    return "unknown";
}

}  // namespace quarn_profile
