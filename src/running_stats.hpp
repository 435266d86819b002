// Statistics gathered one sample at a time over millions of samples: the
// covered length of a group's intervals and the percentiles of its durations,
// exact, without sorting everything.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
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
// time. The latest stretch of touching or overlapping intervals is kept
// aside as the tail, which an interval starting within it only lengthens;
// the tail is placed among the covered intervals once an interval starts
// outside it. A placed interval that falls on an interval already covered
// only stretches it, and one past every covered interval goes last, at
// constant cost; the others wait in a side list that is merged in whenever it
// has grown as long as the covered list, so any order of input costs
// O(n log n) at worst.
class IntervalUnion {
  public:
    // Adds [start, end); an empty or reversed interval adds nothing. `run`
    // names the caller's current ascending run (say, the tile being visited):
    // within one run, later intervals usually start later, and the search
    // resumes where the previous one ended. Offsets stay below 2^63.
    void add(std::uint64_t run, std::uint64_t start, std::uint64_t end) {
        if (start >= tail_.start && start <= tail_.end) {
            tail_.end = std::max(tail_.end, end);
            return;
        }
        if (start >= end) {
            return;
        }
        const CycleInterval done = tail_;
        const std::uint64_t done_run = tail_run_;
        tail_ = CycleInterval{start, end};
        tail_run_ = run;
        place(done_run, done.start, done.end);
    }

    // The number of offsets covered by at least one added interval.
    std::uint64_t length();

  private:
    static constexpr CycleInterval sentinel{std::numeric_limits<std::uint64_t>::max(),
                                            std::numeric_limits<std::uint64_t>::max()};

    // Places [start, end) among the covered intervals; an empty or reversed
    // interval adds nothing.
    void place(std::uint64_t run, std::uint64_t start, std::uint64_t end) {
        if (start >= after_covered_ && start < end) {
            // Past every covered interval (after a gap, say): it goes last,
            // found without reading the list.
            covered_.back() = CycleInterval{start, end};
            covered_.push_back(sentinel);
            after_covered_ = end + 1;
            cursor_ = covered_.size() - 2;
            cursor_run_ = run;
            cursor_start_ = start;
            return;
        }
        if (run == cursor_run_ && start >= cursor_start_ && start < end) {
            // The usual case: the interval meets the covered interval at the
            // cursor or one of the next two, or goes past the last one. The
            // sentinel stops the search.
            std::size_t at = cursor_;
            at += covered_[at].end < start ? 1U : 0U;
            at += covered_[at].end < start ? 1U : 0U;
            CycleInterval& hit = covered_[at];
            if (hit.end >= start && hit.start <= end &&
                std::max(hit.end, end) < covered_[at + 1].start) {
                hit.start = std::min(hit.start, start);
                hit.end = std::max(hit.end, end);
                note_widened(at);
                cursor_ = at;
                cursor_start_ = start;
                return;
            }
        }
        add_elsewhere(run, start, end);
    }

    // Keeps `after_covered_` after covered interval `at` was widened.
    void note_widened(std::size_t at) noexcept {
        if (at + 2 == covered_.size()) {
            after_covered_ = covered_[at].end + 1;
        }
    }

    void add_elsewhere(std::uint64_t run, std::uint64_t start, std::uint64_t end);
    void merge_pending();

    // Sorted, disjoint and not touching (each ends before the next starts),
    // then the sentinel, which no interval reaches.
    // The tail: [start, end) and its run; empty at first (no start lies
    // within it).
    CycleInterval tail_{1, 0};
    std::uint64_t tail_run_ = 0;
    std::vector<CycleInterval> covered_{sentinel};
    // One past the end of the last covered interval (0 when there is none):
    // an interval starting there or later goes last.
    std::uint64_t after_covered_ = 0;
    std::vector<CycleInterval> pending_;
    std::vector<CycleInterval> scratch_;
    // First covered interval that may reach the last added start, valid while
    // `cursor_run_` names the current run and starts do not go backwards.
    std::size_t cursor_ = 0;
    std::uint64_t cursor_run_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t cursor_start_ = 0;
};

// The covered length of intervals added in ascending order of their starts,
// as one tile's samples come, without keeping them: each interval adds what
// it covers beyond the furthest end reached so far. Whether the starts did
// ascend is told at the end; when they did not, the length is not the
// union's, and the caller measures the intervals another way.
class AscendingUnion {
  public:
    // Adds [start, end), end >= start; without branches, as gaps between
    // samples come and go at random.
    void add(std::uint64_t start, std::uint64_t end) noexcept {
        ascending_ = ascending_ && start >= last_start_;
        last_start_ = start;
        const std::uint64_t from = std::max(start, reach_);
        const std::uint64_t to = std::max(end, reach_);
        length_ += to - from;
        reach_ = to;
    }

    // Whether every start was at or after the one before it.
    bool ascending() const noexcept { return ascending_; }
    // The covered length, when `ascending`.
    std::uint64_t length() const noexcept { return length_; }

  private:
    std::uint64_t reach_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t last_start_ = 0;
    bool ascending_ = true;
};

// `percentile` 50 and 95 of a list, as if it were sorted first.
struct MedianAndP95 {
    std::uint32_t median = 0;
    std::uint32_t p95 = 0;

    friend bool operator==(const MedianAndP95&, const MedianAndP95&) = default;
};

// What a query reports of a multiset of cycle counts: its size, sum,
// greatest value (0 when empty) and its ranks.
struct CycleDescription {
    std::uint64_t size = 0;
    std::uint64_t sum = 0;
    std::uint32_t highest = 0;
    MedianAndP95 ranks;

    friend bool operator==(const CycleDescription&, const CycleDescription&) = default;
};

// Log-linear buckets of cycle counts: each value below 32 has a bucket of
// its own, and every octave above, [2^k, 2^(k+1)), is cut into 16 buckets of
// equal width, so that a bucket spans at most a sixteenth of its least value.
// 464 buckets cover every 32-bit count, in ascending order of their values.
namespace cycle_buckets {

inline constexpr unsigned fraction_bits = 4;
inline constexpr std::size_t count = std::size_t{32 - fraction_bits + 1} << fraction_bits;

// How far the values of bucket `bucket` are shifted to reach it: its width is
// 2^shift.
inline unsigned shift_of_bucket(std::uint32_t bucket) noexcept {
    const unsigned octave = bucket >> fraction_bits;
    return octave == 0 ? 0 : octave - 1;
}

// From 16 up, a value's bucket is its octave and its next four bits: the
// exponent and the top of the fraction of the value as a double (exact for
// every 32-bit value), read without a search for the highest bit.
inline std::uint32_t bucket_of(std::uint32_t value) noexcept {
    static_assert(fraction_bits == 4);
    const auto bits = std::bit_cast<std::uint64_t>(static_cast<double>(value));
    // Bits 48 up hold 16 * (1023 + octave) + fraction, and the bucket of a
    // value in [2^k, 2^(k+1)), k >= 4, is 16 * (k - 3) + fraction.
    const auto from_double = static_cast<std::uint32_t>(bits >> 48U) - 16U * 1026U;
    return value < 16 ? value : from_double;
}

// The least value of bucket `bucket`.
inline std::uint32_t low_of_bucket(std::uint32_t bucket) noexcept {
    const unsigned shift = shift_of_bucket(bucket);
    const std::uint32_t fraction = bucket & ((1U << fraction_bits) - 1);
    return shift == 0 ? bucket : (fraction | (1U << fraction_bits)) << shift;
}

}  // namespace cycle_buckets

// The description of the values of `values` (reordering none of them), by
// counting them into buckets and selecting the ranks among the few values of
// the buckets that hold them. `scratch` is working space, reused between
// calls.
CycleDescription describe_cycles(std::span<const std::uint32_t> values,
                                 std::vector<std::uint32_t>& scratch);
// A multiset of cycle counts held in pieces: the entries of the narrow
// pieces plus `narrow_base` (at most 2^32 - 1, the sums), and the values of
// the wide ones.
struct CyclePieces {
    std::span<const std::span<const std::uint16_t>> narrow;
    std::uint32_t narrow_base = 0;
    std::span<const std::span<const std::uint32_t>> wide;
};
// The same of the values of every piece of `pieces` taken together.
CycleDescription describe_cycles(const CyclePieces& pieces, std::vector<std::uint32_t>& scratch);

// A count per two-byte entry, for `describe_cycles` below; every count is 0
// between calls.
struct EntryCounts {
    std::vector<std::uint32_t> per_entry;
};

// The same, but with most values narrow (wide values in the wide pieces are
// wide because they lie below `narrow_base` or 2^16 or more above it), by
// counting the narrow entries per value in `counts` (256 KiB, allocated on
// the first call) and sorting the few wide values: the ranks are then read
// from the counts, without the buckets' second walk over the values. Lists
// with few narrow values, or many wide ones, are described as above.
CycleDescription describe_cycles(const CyclePieces& pieces, EntryCounts& counts,
                                 std::vector<std::uint32_t>& scratch);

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
    using Description = CycleDescription;
    Description describe(std::vector<std::uint32_t>& scratch) const;

    // Calls `visit(value, times)` for every distinct value, in no order.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (const std::uint32_t value : listed_values_) {
            visit(value, std::uint64_t{1});
        }
        for (std::size_t slot = 0; slot < width_; ++slot) {
            if (const std::uint64_t times = count_at(slot); times != 0) {
                visit(static_cast<std::uint32_t>(base_ + slot), times);
            }
        }
    }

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
