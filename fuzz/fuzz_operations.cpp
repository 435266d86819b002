// Profiles decoded from arbitrary bytes through the five analyses. Each
// result must keep the invariants its contract states, and must not depend on
// the form it was computed from: operation(report), operation(compact(report))
// and operation(profile) are equal. Exchange role cycles are compared with a
// model built from interval unions.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "profile_decoder.hpp"
#include "quarn_profile/calibration.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/query.hpp"
#include "quarn_profile/query_notes.hpp"
#include "quarn_profile/rank_test.hpp"
#include "quarn_profile/time_window.hpp"

namespace {

using quarn_fuzz::decode_profile;
using quarn_fuzz::kernels;
using quarn_fuzz::metadata_names;
using quarn_fuzz::metadata_values;
using quarn_fuzz::one_of;
using quarn_fuzz::operations;
using quarn_fuzz::require;
using quarn_fuzz::throws_out_of_range;
using quarn_fuzz::u32_max;
using quarn_package::profile::CompactProfile;
using quarn_package::profile::CompactSample;
using quarn_package::profile::CompactTile;
using quarn_package::profile::ExchangeActivityKind;
using quarn_package::profile::ProfileExchangeActivity;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;

// Fields are drawn in a fixed order so an input replays the same query. group_by and sort_by take
// values 0 to 5 and kind 0 to 3. Most filters are set on one draw in four; the others are set on a
// bool.
quarn_profile::Query decode_query(FuzzedDataProvider& in) {
    quarn_profile::Query query;
    query.group_by = static_cast<quarn_profile::GroupBy>(in.ConsumeIntegralInRange(0, 5));
    query.sort_by = static_cast<quarn_profile::SortBy>(in.ConsumeIntegralInRange(0, 5));
    if (in.ConsumeBool()) {
        query.kind = static_cast<StepKind>(in.ConsumeIntegralInRange(0, 3));
    }
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
        query.kernel.emplace(one_of(in, kernels));
    }
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
        query.operation_contains.emplace(one_of(in, operations));
    }
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
        // Tile 0 to 6 and phase 0 to 3 may name ones the profile lacks, which tests filters that
        // match nothing.
        query.tiles.insert(in.ConsumeIntegralInRange<std::uint32_t>(0, 6));
    }
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
        query.phases.insert(in.ConsumeIntegralInRange<std::uint32_t>(0, 3));
    }
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
        quarn_profile::MetadataFilter filter;
        filter.name = one_of(in, metadata_names);
        if (in.ConsumeBool()) {
            filter.value.emplace(one_of(in, metadata_values));
        }
        query.metadata.push_back(std::move(filter));
    }
    if (in.ConsumeBool()) {
        query.metadata_key.emplace(one_of(in, metadata_names));
    }
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
        query.at_offset = in.ConsumeIntegralInRange<std::uint64_t>(0, 400);
    }
    query.shared_clock = in.ConsumeBool();
    if (in.ConsumeBool()) {
        // A limit of 0 is allowed, as is a sample_limit of 0, so the empty output paths are
        // reached.
        query.limit = in.ConsumeIntegralInRange<std::uint64_t>(0, 4);
    }
    query.sample_limit = in.ConsumeIntegralInRange<std::uint64_t>(0, 5);
    return query;
}

// The length covered by the union of half-open intervals.
using Intervals = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Sorts by start and folds each interval into the previous one when it starts at or before that
// one's end. So [0,5) and [5,8) become [0,8), while [0,5) and [6,8) stay apart. The result is
// disjoint and ascending.
Intervals merged(Intervals intervals) {
    std::sort(intervals.begin(), intervals.end());
    Intervals result;
    for (const auto& interval : intervals) {
        if (!result.empty() && interval.first <= result.back().second) {
            result.back().second = std::max(result.back().second, interval.second);
        } else {
            result.push_back(interval);
        }
    }
    return result;
}

// Expects disjoint intervals, as merged gives; with overlapping input, shared cycles would be
// counted twice.
std::uint64_t length(const Intervals& disjoint) {
    std::uint64_t total = 0;
    for (const auto& [start, end] : disjoint) {
        total += end - start;
    }
    return total;
}

// Sums every pairwise intersection. This equals the overlapping length only when each side is
// disjoint, as merged makes them. For example, send [0,10) and receive [5,15) give 5.
std::uint64_t overlap(const Intervals& left, const Intervals& right) {
    std::uint64_t total = 0;
    for (const auto& a : left) {
        for (const auto& b : right) {
            const std::uint64_t start = std::max(a.first, b.first);
            const std::uint64_t end = std::min(a.second, b.second);
            total += end > start ? end - start : 0;
        }
    }
    return total;
}

// Models role cycles independently of exchange_role_cycles. Each activity's end is clipped to the
// horizon, and any activity left with start >= end is dropped, including one starting at or past
// the horizon. Kind values 0, 1 and 2 are taken as send, receive and partner-busy. For example,
// horizon 10 with send [2,6) and receive [4,12) gives send 4, receive 6, simultaneous 2, a union
// of [2,10) and idle 2.
void check_role_cycles(std::span<const ProfileExchangeActivity> activities, std::uint64_t horizon) {
    const auto cycles_of = quarn_profile::exchange_role_cycles(activities, horizon);
    std::array<Intervals, 3> by_kind;
    Intervals all;
    for (const auto& activity : activities) {
        const std::uint64_t start = activity.start_cycle;
        const std::uint64_t end = std::min<std::uint64_t>(activity.end_cycle, horizon);
        if (start < end) {
            by_kind[static_cast<std::size_t>(activity.kind)].emplace_back(start, end);
            all.emplace_back(start, end);
        }
    }
    const Intervals send = merged(by_kind[0]);
    const Intervals receive = merged(by_kind[1]);
    require(cycles_of.send == length(send), "send cycles are the union of sends");
    require(cycles_of.receive == length(receive), "receive cycles are the union of receives");
    require(cycles_of.partner_busy == length(merged(by_kind[2])),
            "partner-busy cycles are the union of partner-busy intervals");
    require(cycles_of.simultaneous == overlap(send, receive),
            "simultaneous cycles are where sends and receives overlap");
    require(cycles_of.simultaneous <= std::min(cycles_of.send, cycles_of.receive),
            "simultaneous <= min(send, receive)");
    // The union of every kind, not the sum of the kinds, is what must fill the horizon together
    // with idle, so cycles with two roles at once count once.
    require(cycles_of.idle + length(merged(all)) == horizon,
            "idle plus the union of all intervals is the horizon");
}

void check_boundaries(const std::vector<quarn_profile::ExchangeBoundary>& boundaries) {
    for (const auto& b : boundaries) {
        require(b.first_entry <= b.last_entry && b.last_entry <= b.last_exit,
                "first_entry <= last_entry <= last_exit");
        // Only the sum is checked, so entries spanning 10 to 14 with a last exit at 20 need spread
        // plus after-last-arrival to equal 10, however that total is divided.
        require(
            b.arrival_spread_cycles + b.after_last_arrival_cycles == b.last_exit - b.first_entry,
            "spread + after last arrival == last_exit - first_entry");
        require(!b.scheduled_event_cycles || *b.scheduled_event_cycles > 0,
                "a scheduled length is above 0");
    }
}

void check_kernels(const std::vector<quarn_profile::phases::KernelWork>& rows) {
    for (const auto& k : rows) {
        require(k.samples >= 1 && k.tiles >= 1 && k.tiles <= k.samples,
                "1 <= kernel tiles <= kernel samples");
        require(k.maximum_cycles <= k.work_cycles && k.start <= k.end,
                "kernel maximum <= work and start <= end");
    }
}

void check_phases(const std::vector<quarn_profile::phases::PhaseWork>& phases) {
    for (const auto& phase : phases) {
        require(phase.start <= phase.end, "a phase starts before it ends");
        require(phase.span_cycles == phase.end - phase.start, "span == end - start");
        // An exchange barrier and a next exchange phase must be present together or absent
        // together.
        require(phase.exchange.has_value() == phase.next_exchange_phase.has_value(),
                "a phase has a barrier exactly when it is closed");
        check_kernels(phase.kernels);
        check_kernels(phase.late_tile_kernels);
        if (phase.exchange) {
            // The single boundary is wrapped in a one-element vector to reuse check_boundaries.
            check_boundaries({*phase.exchange});
        }
    }
}

// `all` is the same query with its limit removed. Its groups must each hold a sample and have
// ordered percentiles, and their counts must add up to the matched count. The limited result's
// groups must be a prefix of those groups, so a limit cuts after sorting and never changes the
// groups it keeps.
void check_query(const quarn_profile::QueryReport& limited, const quarn_profile::QueryReport& all,
                 const quarn_profile::Query& query) {
    std::uint64_t total = 0;
    for (const auto& group : all.groups) {
        require(group.sample_count >= 1, "a group has a sample");
        require(group.p50_cycles <= group.p95_cycles && group.p95_cycles <= group.maximum_cycles,
                "p50 <= p95 <= maximum");
        total += group.sample_count;
    }
    require(total == all.matched_sample_count, "group sample counts add up to the matched count");
    require(all.matched_sample_count <= all.sample_count, "matched <= all samples");
    require(!query.limit || limited.groups.size() <= *query.limit, "at most `limit` groups");
    require(limited.groups.size() <= all.groups.size() &&
                std::equal(limited.groups.begin(), limited.groups.end(), all.groups.begin()),
            "a limit keeps the first groups");
    require(limited.samples.size() <= query.sample_limit, "at most `sample_limit` samples");
}

// An error result has no measurements to check. On success, keys must strictly ascend, which also
// rules out duplicate keys.
void check_calibration(const quarn_profile::CalibrationResult& result) {
    if (!result) {
        return;
    }
    const auto& measurements = result.value().measurements;
    for (std::size_t i = 0; i < measurements.size(); ++i) {
        const auto& m = measurements[i];
        require(m.samples >= 1, "a measurement has a sample");
        require(m.minimum_cycles <= m.median_cycles && m.median_cycles <= m.p95_cycles &&
                    m.p95_cycles <= m.maximum_cycles,
                "minimum <= median <= p95 <= maximum");
        require(i == 0 || measurements[i - 1].key < m.key, "keys strictly ascend");
    }
}

// A window of the run: its samples agree on both forms, keep the tiles, and
// the analyses of them on the whole run's timeline keep their invariants and
// never match more than the whole run does.
void check_window(FuzzedDataProvider& in, const CompactProfile& profile,
                  const ProfileReport& report, const quarn_profile::Query& query,
                  const quarn_profile::QueryReport& whole) {
    quarn_profile::TimeWindow window;
    // 0 to 2 epoch ranges, with a first value from 0 to 4 and a second from 0 to 6, so a range can
    // be empty or inverted.
    const auto ranges = in.ConsumeIntegralInRange(0, 2);
    for (int i = 0; i < ranges; ++i) {
        const auto first = in.ConsumeIntegralInRange<std::uint32_t>(0, 4);
        window.epochs.push_back({first, in.ConsumeIntegralInRange<std::uint32_t>(0, 6)});
    }
    if (in.ConsumeBool()) {
        // Shifting a full 64-bit value right by 0 to 63 bits spreads bounds over every magnitude,
        // from huge down to 0 or 1. from_cycle may also end up above to_cycle.
        window.from_cycle = in.ConsumeIntegral<std::uint64_t>() >> in.ConsumeIntegralInRange(0, 63);
    }
    if (in.ConsumeBool()) {
        window.to_cycle = in.ConsumeIntegral<std::uint64_t>() >> in.ConsumeIntegralInRange(0, 63);
    }
    // The timeline is chosen once from the whole run and reused for the cut, the query and the
    // phase work, so the windowed results and the whole-run results are measured on the same
    // clock.
    const quarn_profile::Timeline timeline =
        quarn_profile::analysis_timeline(profile, query.shared_clock);
    require(quarn_profile::analysis_timeline(report, query.shared_clock) == timeline,
            "both forms choose one timeline");
    const CompactProfile cut = quarn_profile::window_samples(profile, window, timeline);
    const ProfileReport cut_report = quarn_profile::window_samples(report, window, timeline);
    require(quarn_profile::expand(cut) == cut_report, "a window agrees on both forms");
    require(cut.tiles.size() == profile.tiles.size() && cut.steps == profile.steps,
            "a window keeps every tile and step");
    // Only a window that selects_everything is required to keep the profile unchanged; any other
    // window may drop samples but never tiles or steps.
    if (quarn_profile::selects_everything(window)) {
        require(cut == profile, "an open window keeps every sample");
    }
    const auto windowed = quarn_profile::query(cut, query, timeline);
    require(quarn_profile::query(cut_report, query, timeline) == windowed,
            "a windowed query agrees on both forms");
    // Cutting samples may only shrink what matches and the span the query reports, compared with
    // the unwindowed `whole`.
    require(windowed.matched_sample_count <= whole.matched_sample_count &&
                windowed.profile_span_cycles <= whole.profile_span_cycles,
            "a window matches no more than the whole run");
    const auto phases = quarn_profile::phases::phase_work(cut, timeline);
    check_phases(phases);
    require(quarn_profile::phases::phase_work(cut_report, timeline) == phases,
            "windowed phase work agrees on both forms");
    // Boundaries and the summary take the timeline's origin rather than a shared_clock flag.
    const auto boundaries = quarn_profile::exchange_boundaries(cut, timeline.origin);
    check_boundaries(boundaries);
    require(quarn_profile::exchange_activity_summary(cut, timeline.origin) ==
                quarn_profile::exchange_activity_summary(cut_report, timeline.origin),
            "a windowed exchange summary agrees on both forms");
}

// The rank test on two small sets of cycle counts: U within its range and
// symmetric, the p-value a probability and the same either way round.
void check_rank_test(FuzzedDataProvider& in) {
    std::vector<std::uint64_t> sets[2];
    for (auto& set : sets) {
        // Each set holds 0 to 40 values drawn from [0, spread]. A spread as small as 1 forces many
        // ties, while a spread up to u32_max makes ties rare.
        const auto size = in.ConsumeIntegralInRange<std::size_t>(0, 40);
        const auto spread = in.ConsumeIntegralInRange<std::uint64_t>(1, u32_max);
        for (std::size_t i = 0; i < size; ++i) {
            set.push_back(in.ConsumeIntegralInRange<std::uint64_t>(0, spread));
        }
    }
    const auto forward = quarn_profile::mann_whitney_u(sets[0], sets[1]);
    const auto backward = quarn_profile::mann_whitney_u(sets[1], sets[0]);
    // The product is taken in size_t before converting, and with at most 40 values per set it
    // stays within 1600.
    const double pairs = static_cast<double>(sets[0].size() * sets[1].size());
    // U and its mirror always sum to the number of pairs. For example, sets of 3 and 4 values give
    // U + U' = 12.
    require(forward.u >= 0 && forward.u <= pairs && forward.u + backward.u == pairs,
            "U lies in [0, pairs] and the two U add up to the pairs");
    require(forward.p_value.has_value() == (pairs > 0),
            "a p-value exactly when both sets hold values");
    if (forward.p_value) {
        require(*forward.p_value >= 0 && *forward.p_value <= 1, "the p-value is a probability");
        // The 1e-12 tolerance allows for rounding in a p-value computed from the other U.
        require(std::abs(*forward.p_value - *backward.p_value) <= 1e-12,
                "the two-sided p-value does not depend on the order");
    }
}

// Every compact-form analysis refuses a step index past the table.
void check_bad_index(const CompactProfile& profile) {
    // Each call is wrapped in a lambda so throws_out_of_range can run it and catch what it throws.
    require(throws_out_of_range([&] { return quarn_profile::expand(profile); }),
            "expand refuses a bad step index");
    require(throws_out_of_range([&] { return quarn_profile::exchange_boundaries(profile); }),
            "boundaries refuse a bad step index");
    require(throws_out_of_range([&] { return quarn_profile::exchange_activity_summary(profile); }),
            "the summary refuses a bad step index");
    require(throws_out_of_range([&] { return quarn_profile::query(profile, {}); }),
            "the query refuses a bad step index");
    require(throws_out_of_range([&] { return quarn_profile::query_notes(profile, {}); }),
            "the query notes refuse a bad step index");
    // phase_work is called with shared_clock false, and window_samples with an empty window and a
    // default timeline.
    require(throws_out_of_range([&] { return quarn_profile::phases::phase_work(profile, false); }),
            "phase work refuses a bad step index");
    require(throws_out_of_range([&] { return quarn_profile::window_samples(profile, {}, {}); }),
            "a window refuses a bad step index");
    require(throws_out_of_range([&] {
                // Calibration goes through a one-element span over the profile, with arbitrary
                // labels.
                return quarn_profile::calibrate_profiles(std::span(&profile, 1), "t", "b");
            }),
            "calibration refuses a bad step index");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // On one draw in sixteen the decoder is asked for a bad index. FuzzedDataProvider yields the
    // range minimum once the bytes run out, so an empty input also takes this branch.
    const bool bad_index = in.ConsumeIntegralInRange(0, 15) == 0;
    const CompactProfile profile = decode_profile(in, bad_index);
    // When the request produced no bad index, the profile is valid and the full checks below run.
    if (bad_index && quarn_profile::find_bad_step_index(profile)) {
        check_bad_index(profile);
        return 0;
    }
    const ProfileReport report = quarn_profile::expand(profile);
    // Recompacting gives a third form that may differ from the decoded profile while expanding to
    // the same report, so every analysis below is compared on all three.
    const CompactProfile recompacted = quarn_profile::compact(report);
    require(quarn_profile::expand(recompacted) == report, "expand(compact(report)) == report");

    const auto boundaries = quarn_profile::exchange_boundaries(report);
    check_boundaries(boundaries);
    require(quarn_profile::exchange_boundaries(recompacted) == boundaries &&
                quarn_profile::exchange_boundaries(profile) == boundaries,
            "boundaries agree on every form");

    const auto summary = quarn_profile::exchange_activity_summary(report);
    require(summary.described_samples <= summary.exchange_samples,
            "described exchange samples <= exchange samples");
    require(quarn_profile::exchange_activity_summary(recompacted) == summary &&
                quarn_profile::exchange_activity_summary(profile) == summary,
            "the exchange summary agrees on every form");

    // Each step's activities are checked against the step's own event length as the horizon.
    for (const auto& step : profile.steps) {
        check_role_cycles(step.exchange_activities, step.exchange_event_cycles);
    }
    if (!profile.steps.empty()) {
        const auto& activities = profile.steps.front().exchange_activities;
        // The first step's activities are checked again with a horizon of any 32-bit size, and
        // then one up to 255 past u32_max. This clips activities at arbitrary points and tests
        // horizons beyond 32 bits.
        check_role_cycles(activities, in.ConsumeIntegral<std::uint32_t>());
        check_role_cycles(activities, std::uint64_t{u32_max} + in.ConsumeIntegral<std::uint8_t>());
    }

    for (const bool shared_clock : {false, true}) {
        const auto phases = quarn_profile::phases::phase_work(report, shared_clock);
        check_phases(phases);
        require(quarn_profile::phases::phase_work(recompacted, shared_clock) == phases &&
                    quarn_profile::phases::phase_work(profile, shared_clock) == phases,
                "phase work agrees on every form");
    }

    const quarn_profile::Query query = decode_query(in);
    // The copy without a limit gives check_query the full group list, which the limited result
    // must begin with.
    quarn_profile::Query unlimited = query;
    unlimited.limit.reset();
    const auto limited_result = quarn_profile::query(report, query);
    const auto all_result = quarn_profile::query(report, unlimited);
    check_query(limited_result, all_result, query);
    require(quarn_profile::query(recompacted, query) == limited_result &&
                quarn_profile::query(profile, query) == limited_result,
            "the query agrees on every form");
    const auto notes = quarn_profile::query_notes(report, query);
    require(quarn_profile::query_notes(profile, query) == notes,
            "the query notes agree on every form");
    // Both note counts come only from matched samples, so together they cannot exceed the matched
    // count.
    require(notes.ignored_work_annotations + notes.useful_cycles_beyond_sample <=
                all_result.matched_sample_count,
            "the query notes count only matched samples");
    // Both checks consume further bytes, in this order after the query, so inputs replay the same
    // way.
    check_window(in, profile, report, query, all_result);
    check_rank_test(in);

    // Calibration over this profile and, at times, a second one that may
    // run at another clock.
    std::vector<CompactProfile> profiles{profile};
    if (in.ConsumeBool()) {
        // The second profile is always decoded without a bad index. Half the time it takes the
        // first one's clock, so both the same-clock and the differing-clock cases occur.
        CompactProfile second = decode_profile(in, false);
        if (in.ConsumeBool()) {
            second.clock_hz = profile.clock_hz;
        }
        profiles.push_back(std::move(second));
    }
    std::vector<ProfileReport> reports;
    std::vector<CompactProfile> recompacted_all;
    // Each profile is expanded and recompacted so calibration can be compared over reports,
    // recompacted profiles and the decoded originals.
    for (const auto& p : profiles) {
        reports.push_back(quarn_profile::expand(p));
        recompacted_all.push_back(quarn_profile::compact(reports.back()));
    }
    const auto calibration = quarn_profile::calibrate_profiles(
        std::span<const ProfileReport>(reports), "target", "build");
    check_calibration(calibration);
    // Calibration must succeed exactly when every profile shares one clock; a lone profile always
    // does.
    const bool same_clock = profiles.size() == 1 || profiles[1].clock_hz == profiles[0].clock_hz;
    require(calibration.has_value() == same_clock, "calibration fails only on differing clocks");
    require(quarn_profile::calibrate_profiles(std::span<const CompactProfile>(recompacted_all),
                                              "target", "build") == calibration &&
                quarn_profile::calibrate_profiles(std::span<const CompactProfile>(profiles),
                                                  "target", "build") == calibration,
            "calibration agrees on every form");
    return 0;
}
