// Statistics gathered one sample at a time over millions of samples: the
// covered length of a group's intervals and the percentiles of its durations,
// exact, without sorting everything.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "quarn_profile/statistics.hpp"

namespace quarn_profile::detail {

// The covered length of intervals added one at a time; equal to
// `union_length` of all of them.
//
// Built for the way a group's samples arrive: tile after tile, each tile's in
// ascending time order, and overlapping what other tiles ran at about the same
// time. An interval that falls on an interval already covered only stretches
// it, at constant cost; the others wait in a side list that is merged in
// whenever it has grown as long as the covered list, so any order of input
// costs O(n log n) at worst.
class IntervalUnion {
  public:
    // Adds [start, end); an empty or reversed interval adds nothing. `run`
    // names the caller's current ascending run (say, the tile being visited):
    // within one run, later intervals usually start later, and the search
    // resumes where the previous one ended.
    void add(std::uint64_t run, std::uint64_t start, std::uint64_t end);

    // The number of offsets covered by at least one added interval.
    std::uint64_t length();

  private:
    void merge_pending();

    // Sorted, disjoint and not touching: each ends before the next starts.
    std::vector<CycleInterval> covered_;
    std::vector<CycleInterval> pending_;
    std::vector<CycleInterval> scratch_;
    // First covered interval that may reach the last added start, valid while
    // `cursor_run_` names the current run and starts do not go backwards.
    std::size_t cursor_ = 0;
    std::uint64_t cursor_run_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t cursor_start_ = 0;
};

// `percentile` 50 and 95 of a list, as if it were sorted first.
struct MedianAndP95 {
    std::uint32_t median = 0;
    std::uint32_t p95 = 0;

    friend bool operator==(const MedianAndP95&, const MedianAndP95&) = default;
};

// The 50th and 95th percentile (nearest rank below) of `values`, whose least
// and greatest elements are `lowest` and `highest`; both 0 for an empty list.
// Reorders `values`. Counts values when their range is narrow compared with
// their number (the usual case for cycle counts of one kernel) and selects
// ranks otherwise; `counts` is working space, reused between calls.
MedianAndP95 median_and_p95(std::span<std::uint32_t> values, std::uint32_t lowest,
                            std::uint32_t highest, std::vector<std::uint32_t>& counts);

}  // namespace quarn_profile::detail
