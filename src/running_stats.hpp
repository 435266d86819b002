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
// While the values span a range no wider than a few times their number
// (cycle counts of one kernel cluster tightly) they are counted per value, in
// a table of at most 2^20 entries: a pass over millions of samples then
// stores none of them. Otherwise they are listed, in fixed-size chunks so
// that growing never copies, and the two ranks are found at the end by radix
// selection: a histogram of the high bits names the bucket that holds each
// rank, and only that bucket is looked at again. Nothing is ever sorted.
class CycleMultiset {
  public:
    void add(std::uint32_t value) {
        ++count_;
        if (count_ == 1) {
            lowest_ = value;
            highest_ = value;
        }
        lowest_ = std::min(lowest_, value);
        highest_ = std::max(highest_, value);
        if (!listing_) {
            const std::uint64_t slot = std::uint64_t{value} - base_;
            if (value >= base_ && slot < counts_.size()) {
                ++counts_[static_cast<std::size_t>(slot)];
                return;
            }
            widen_or_list();
            if (!listing_) {
                ++counts_[value - base_];
                return;
            }
        }
        if (chunks_.empty() || chunks_.back().size() == chunk_size) {
            chunks_.emplace_back().reserve(chunk_size);
        }
        chunks_.back().push_back(value);
        if (count_ >= next_density_check_) {
            count_if_dense();
        }
    }

    std::uint64_t size() const noexcept { return count_; }
    // The least and greatest value; 0 when empty.
    std::uint32_t lowest() const noexcept { return lowest_; }
    std::uint32_t highest() const noexcept { return highest_; }

    // `percentile` 50 and 95 of the values (both 0 when empty). `scratch` is
    // working space, reused between calls.
    MedianAndP95 median_and_p95(std::vector<std::uint32_t>& scratch) const;

  private:
    static constexpr std::size_t chunk_size = 1U << 14U;

    // Makes room for [lowest_, highest_] in the counts, or switches to a
    // list when that range would be too wide.
    void widen_or_list();
    // Turns the list into counts when its range has become narrow enough.
    void count_if_dense();

    std::uint64_t count_ = 0;
    std::uint32_t lowest_ = 0;
    std::uint32_t highest_ = 0;
    bool listing_ = false;
    std::uint32_t base_ = 0;                          // value counted by counts_[0]
    std::vector<std::uint32_t> counts_;               // while counting
    std::vector<std::vector<std::uint32_t>> chunks_;  // while listing
    // The size at which a list is next checked; doubling keeps the checks'
    // total cost linear.
    std::uint64_t next_density_check_ = 0;
};

}  // namespace quarn_profile::detail
