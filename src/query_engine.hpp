// The query's private working records and the per-step decisions behind
// `query`, written against a step and its placement rather than a whole
// sample, so that the same code serves both profile forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile_form.hpp"
#include "quarn_package/profile.hpp"
#include "quarn_profile/query.hpp"
#include "running_stats.hpp"

namespace quarn_profile {

// A matched sample that may be listed. Refers into the profile being queried
// and lives only during one query; `offset` and `duration` are its placement
// after the crop.
struct Candidate {
    std::uint32_t tile = 0;
    std::uint64_t offset = 0;
    std::uint32_t duration = 0;
    const quarn_package::profile::ProfileStep* step = nullptr;
};

// The listed row of a candidate: its placement and copies of its step's
// fields. `candidate.step` must point to a live step.
SampleRecord sample_record(Candidate candidate);

// The running totals of one group while the samples are visited.
// `first_offset` starts at the offset of the group's first sample; the useful
// work sums count only whole samples whose useful work is available.
struct Accumulator {
    std::map<std::string, std::string> dimensions;
    detail::CycleMultiset durations;  // cropped; their sum is the work
    detail::DistinctTiles tiles;
    // Numbers of the (phase, epoch) pairs of the samples (see `PhasePairs`
    // in query.cpp); a number may repeat unless the pass rules it out.
    std::vector<std::uint32_t> phase_pairs;
    detail::IntervalUnion covered;  // [offset, offset + cropped duration)
    double useful_cycles = 0.0;
    double physical_work_cycles = 0.0;
    std::uint64_t estimated_work_cycles = 0;
    std::uint64_t first_offset = 0;
    std::uint64_t last_offset = 0;
    // Under per-step totals: the declared work and measured cycles of the
    // group's cut samples, to take back out of their steps' totals.
    std::uint64_t cut_useful_cycles = 0;
    std::uint64_t cut_physical_work_cycles = 0;
    std::uint64_t cut_estimated_work_cycles = 0;
};

namespace detail {

// The filters of `query` that look at the step alone: kind, kernel,
// operation, phase and metadata.
bool step_passes(const Query& query, const quarn_package::profile::ProfileStep& step);

// The filters that look at the sample's tile and placement.
bool tile_passes(const Query& query, std::uint32_t tile) noexcept;
bool offset_passes(const Query& query, std::uint64_t offset,
                   std::uint32_t sample_duration) noexcept;

// As the public `group_key`, for a sample of `step`.
GroupKey group_key(const Query& query, std::uint32_t tile,
                   const quarn_package::profile::ProfileStep& step);

// As the public `useful_work`, for a sample of `step`.
std::optional<UsefulWork> useful_work(const quarn_package::profile::ProfileStep& step);

}  // namespace detail
}  // namespace quarn_profile
