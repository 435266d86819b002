// What changed between two runs: the whole run's figures, every kernel (or
// other group) with a significance test, and every superstep aligned by the
// program's own structure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarn_package/profile.hpp"
#include "quarn_profile/query.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_profile {

// How two runs are compared.
struct CompareOptions {
    // Groups as `query` forms them: by kernel unless told otherwise.
    GroupBy group_by = GroupBy::Kernel;
    std::optional<std::string> metadata_key;  // with `GroupBy::Metadata`
    // A change is significant when the rank test's p-value is below `alpha`
    // and the median moved by more than `noise_threshold` of the base's
    // median. Many groups are tested at once, hence the strict default.
    double alpha = 0.01;
    double noise_threshold = 0.02;
    bool shared_clock = false;

    friend bool operator==(const CompareOptions&, const CompareOptions&) = default;
};

// A figure in both runs. `relative` is (candidate - base) / base, absent when
// the base is 0.
struct FigureChange {
    double base = 0.0;
    double candidate = 0.0;
    double absolute = 0.0;
    std::optional<double> relative;

    friend bool operator==(const FigureChange&, const FigureChange&) = default;
};

enum class Verdict : std::uint8_t { Unchanged = 0, Slower = 1, Faster = 2, New = 3, Gone = 4 };

// One group (a kernel by default) in both runs. Cycle figures are those of
// `query`'s groups on each run's own timeline; per-sample figures are the
// samples' cropped durations. A group present in one run only has zeros for
// the other and no test.
struct GroupChange {
    std::string name;
    FigureChange samples;
    FigureChange work_cycles;
    FigureChange phase_cycles;
    FigureChange p50_cycles;
    FigureChange p95_cycles;
    FigureChange maximum_cycles;
    // Mann-Whitney U of the base's sample durations against the candidate's,
    // and its two-sided p-value (see `mann_whitney_u`). Samples of
    // synchronization and exchange steps, which wait for their barrier's
    // last tile together, count as one value per occurrence of their step:
    // the median of its samples, the k-th sample of the step on each tile
    // making up its k-th occurrence (under tile grouping, where each tile is
    // a group, they count one by one).
    std::optional<double> u;
    std::optional<double> p_value;
    Verdict verdict = Verdict::Unchanged;

    friend bool operator==(const GroupChange&, const GroupChange&) = default;
};

// One superstep, aligned by (epoch, closing phase) and the occurrence of that
// pair in start order, in one run or both.
struct SuperstepChange {
    std::uint32_t epoch = 0;
    std::optional<std::uint32_t> next_exchange_phase;
    std::uint32_t occurrence = 0;  // 0 for the first phase with this key
    bool in_base = false;
    bool in_candidate = false;
    FigureChange span_cycles;
    FigureChange work_cycles;
    FigureChange occupancy;
    FigureChange arrival_spread_cycles;
    std::optional<std::uint32_t> base_last_arriving_tile;
    std::optional<std::uint32_t> candidate_last_arriving_tile;
    bool last_arriving_tile_changed = false;
    std::optional<FigureChange> exchange_occupancy;  // when both runs have one

    friend bool operator==(const SuperstepChange&, const SuperstepChange&) = default;
};

// A part of the run whose change moved the span: a superstep's span or a
// group's phase cycles, in cycles of the candidate less the base.
struct Contribution {
    enum class Part : std::uint8_t { Superstep = 0, Group = 1 };
    Part part = Part::Superstep;
    std::string name;  // "epoch E phase P" (with "#k" for a repeat) or the group's name
    double change_cycles = 0.0;

    friend bool operator==(const Contribution&, const Contribution&) = default;
};

struct RunComparison {
    std::uint64_t base_clock_hz = 0;
    std::uint64_t candidate_clock_hz = 0;
    // False when the clocks differ: figures are then compared in cycles and
    // milliseconds are left out.
    bool same_clock = true;
    std::uint64_t base_tile_count = 0;
    std::uint64_t candidate_tile_count = 0;
    FigureChange span_cycles;  // the query's profile span on each timeline
    std::optional<FigureChange> span_ms;
    FigureChange compute_work_cycles;
    FigureChange exchange_cycles;      // summed exchange samples
    FigureChange barrier_wait_cycles;  // summed arrival spreads of the barriers
    // Ordered by verdict (slower, faster, new, gone, unchanged), then by the
    // absolute change of phase cycles, largest first, then by name.
    std::vector<GroupChange> groups;
    // In the base's start order; supersteps only in the candidate follow in
    // its order.
    std::vector<SuperstepChange> supersteps;
    // Largest absolute change first (ties: supersteps first, then by name);
    // at most `contribution_limit`.
    std::vector<Contribution> contributions;

    friend bool operator==(const RunComparison&, const RunComparison&) = default;
};

inline constexpr std::size_t contribution_limit = 10;

// Compares `candidate` with `base`. Pure; results depend only on the inputs,
// in a fixed order. Throws std::out_of_range for a bad step index, as the
// analyses do.
RunComparison compare_profiles(const quarn_package::profile::CompactProfile& base,
                               const quarn_package::profile::CompactProfile& candidate,
                               const CompareOptions& options);

// The same on the given timelines instead of the ones it would choose
// (`options.shared_clock` is not read), so that runs cut down to some of
// their samples, as a time window cuts them, keep their whole runs'
// positions, crops and barrier origins. With `analysis_timeline(run,
// options.shared_clock)` of each run the result equals the one above.
RunComparison compare_profiles(const quarn_package::profile::CompactProfile& base,
                               const quarn_package::profile::CompactProfile& candidate,
                               const CompareOptions& options, const Timeline& base_timeline,
                               const Timeline& candidate_timeline);

// The same for the per-sample form: equal to comparing `compact` of both.
RunComparison compare_profiles(const quarn_package::profile::ProfileReport& base,
                               const quarn_package::profile::ProfileReport& candidate,
                               const CompareOptions& options);

// "unchanged", "slower", "faster", "new" or "gone".
std::string_view verdict_name(Verdict verdict) noexcept;

}  // namespace quarn_profile
