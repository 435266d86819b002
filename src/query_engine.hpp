// The query's private working records and the per-sample steps behind
// `query`, written against a step and its placement rather than a whole sample
// so that the same steps serve any form that pairs steps with readings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_package/profile.hpp"
#include "quarn_profile/query.hpp"
#include "quarn_profile/statistics.hpp"

namespace quarn_profile {

// A matched sample that may be listed. Refers into the report being queried
// and lives only during one query; `offset` and `duration` are its placement
// after the crop.
struct Candidate {
    std::uint32_t tile = 0;
    std::uint64_t offset = 0;
    std::uint32_t duration = 0;
    const quarn_package::profile::CycleSample* sample = nullptr;
};

// The listed row of a candidate: its placement and copies of its step's
// fields. `candidate.sample` must point to a live sample.
SampleRecord sample_record(Candidate candidate);

// The running totals of one group while the samples are visited.
// `first_offset` starts at the offset of the group's first sample; the useful
// work sums count only whole samples whose useful work is available.
struct Accumulator {
    std::map<std::string, std::string> dimensions;
    std::vector<std::uint32_t> durations;  // cropped, in visiting order
    std::set<std::uint32_t> tiles;
    std::set<std::pair<std::uint32_t, std::uint32_t>> phases;  // (phase, epoch)
    std::vector<CycleInterval> intervals;  // [offset, offset + cropped duration)
    std::uint64_t work_cycles = 0;
    double useful_cycles = 0.0;
    double physical_work_cycles = 0.0;
    std::uint64_t estimated_work_cycles = 0;
    std::uint64_t first_offset = 0;
    std::uint64_t last_offset = 0;
};

namespace detail {

// Reads an accepted number text: optional sign, digits with an optional point
// and fraction (at least one digit) and an optional exponent, or inf, infinity
// or nan in any case; nothing else, no blanks. Rounds to the nearest double;
// text beyond the double range reads as infinity and text below it as zero.
std::optional<double> parse_decimal(std::string_view text) noexcept;

// As the public `matches_query`, for a sample of `step`.
bool matches_query(const Query& query, std::uint32_t tile,
                   const quarn_package::profile::ProfileStep& step, std::uint64_t offset,
                   std::uint32_t sample_duration);

// As the public `group_key`, for a sample of `step`.
GroupKey group_key(const Query& query, std::uint32_t tile,
                   const quarn_package::profile::ProfileStep& step);

// As the public `useful_work`, for a sample of `step`.
std::optional<UsefulWork> useful_work(const quarn_package::profile::ProfileStep& step);

// Adds one matched sample of `step` on `tile` to `totals`: placed at `offset`
// with cropped duration `sample_duration` out of its own `full_duration`. A
// cut sample (cropped below its own duration) never contributes useful work.
void add_sample(Accumulator& totals, std::uint32_t tile,
                const quarn_package::profile::ProfileStep& step, std::uint32_t full_duration,
                std::uint64_t offset, std::uint32_t sample_duration);

// The summary of a finished group. Consumes the accumulator's lists
// (reordering them); `report_tile_count` counts every tile of the report and
// scales the device-wide utilisation.
GroupSummary summarize_group(std::string name, Accumulator& totals, std::uint64_t report_tile_count,
                             std::uint64_t clock_hz);

}  // namespace detail
}  // namespace quarn_profile
