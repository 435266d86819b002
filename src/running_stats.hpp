// Statistics gathered one sample at a time over millions of samples: the
// covered length of a group's intervals and the percentiles of its durations,
// exact, without sorting everything.
#pragma once

#include <algorithm>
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
    // resumes where the previous one ended. Offsets stay below 2^63.
    void add(std::uint64_t run, std::uint64_t start, std::uint64_t end) {
        if (run == cursor_run_ && start >= cursor_start_ && start < end) {
            // The usual case: the interval meets the covered interval at the
            // cursor or one of the next two. The sentinel stops the search.
            std::size_t at = cursor_;
            at += covered_[at].end < start ? 1U : 0U;
            at += covered_[at].end < start ? 1U : 0U;
            CycleInterval& hit = covered_[at];
            if (hit.end >= start && hit.start <= end &&
                std::max(hit.end, end) < covered_[at + 1].start) {
                hit.start = std::min(hit.start, start);
                hit.end = std::max(hit.end, end);
                cursor_ = at;
                cursor_start_ = start;
                return;
            }
        }
        add_elsewhere(run, start, end);
    }

    // The number of offsets covered by at least one added interval.
    std::uint64_t length();

  private:
    static constexpr CycleInterval sentinel{std::numeric_limits<std::uint64_t>::max(),
                                            std::numeric_limits<std::uint64_t>::max()};

    void add_elsewhere(std::uint64_t run, std::uint64_t start, std::uint64_t end);
    void merge_pending();

    // Sorted, disjoint and not touching (each ends before the next starts),
    // then the sentinel, which no interval reaches.
    std::vector<CycleInterval> covered_{sentinel};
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

// The multiset of a group's cycle counts, kept for its percentiles.
//
// Cycle counts of one kernel cluster tightly, with a thin tail of stragglers
// and the odd value far away. Values inside a window of consecutive values
// are counted, two bytes per value, in a table of at most 2^16 entries: small
// enough that the tables of the few groups filled at once stay in cache, and
// a pass over millions of samples stores none of them. Values outside the
// window are listed. Now and then (after a number of listed values
// proportional to the size) the window is reviewed: fitted to the values'
// range while the multiset is small enough, and moved onto the median when
// the values spread wider than it may grow. The ranks are read from the
// counts or, when they fall among the listed values, found by radix
// selection. Nothing is ever sorted.
class CycleMultiset {
  public:
    void add(std::uint32_t value) {
        const std::uint32_t slot = value - base_;
        if (slot < width_) {
            if (++counts_[slot] == 0) [[unlikely]] {
                carry(slot);
            }
            return;
        }
        add_outside(value);
    }

    std::uint64_t size() const noexcept;
    // The sum of the values.
    std::uint64_t sum() const noexcept;
    // The least and greatest value; 0 when empty.
    std::uint32_t lowest() const noexcept;
    std::uint32_t highest() const noexcept;

    // `percentile` 50 and 95 of the values (both 0 when empty). `scratch` is
    // working space, reused between calls.
    MedianAndP95 median_and_p95(std::vector<std::uint32_t>& scratch) const;

    // Every figure above at once, in two walks over the counts.
    struct Description {
        std::uint64_t size = 0;
        std::uint64_t sum = 0;
        std::uint32_t lowest = 0;
        std::uint32_t highest = 0;
        MedianAndP95 ranks;
    };
    Description describe(std::vector<std::uint32_t>& scratch) const;

  private:
    void carry(std::uint32_t slot);
    void add_outside(std::uint32_t value);
    void list(std::uint32_t value, std::uint64_t times);
    // Places the window for the values held now and moves values between
    // the counts and the list to match.
    void review();
    std::uint64_t count_at(std::size_t slot) const noexcept {
        const std::uint64_t low = counts_[slot];
        return carries_.empty() ? low : low + (std::uint64_t{carries_[slot]} << 16U);
    }
    // The value of `rank` (0-based, ascending).
    std::uint32_t value_at_rank(std::uint64_t rank, std::vector<std::uint32_t>& scratch) const;

    // The window: counts_[i] counts the value base_ + i, for i below width_.
    std::uint32_t base_ = 0;
    std::uint32_t width_ = 0;
    std::vector<std::uint16_t> counts_;
    // Multiples of 2^16 to add to a count; allocated on the first overflow.
    std::vector<std::uint32_t> carries_;
    // The values outside the window, in no order.
    std::vector<std::uint32_t> listed_values_;
    std::uint64_t listed_ = 0;
    std::uint64_t listed_sum_ = 0;
    std::uint32_t listed_lowest_ = 0;
    std::uint32_t listed_highest_ = 0;
    // The number of listed values at which the window is next reviewed.
    std::uint64_t next_review_ = 1;
};

}  // namespace quarn_profile::detail
