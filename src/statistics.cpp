#include "quarn_profile/statistics.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "running_stats.hpp"

namespace quarn_profile {

std::uint64_t union_length(std::span<CycleInterval> intervals) noexcept {
    std::sort(intervals.begin(), intervals.end());
    if (intervals.empty()) {
        return 0;
    }
    std::uint64_t total = 0;
    std::uint64_t run_start = intervals.front().start;
    std::uint64_t run_end = intervals.front().end;
    for (const auto& next : intervals.subspan(1)) {
        if (next.start <= run_end) {
            run_end = std::max(run_end, next.end);
        } else {
            total += run_end - run_start;
            run_start = next.start;
            run_end = next.end;
        }
    }
    return total + (run_end - run_start);
}

std::uint32_t percentile(std::span<const std::uint32_t> sorted, std::uint32_t percentage) noexcept {
    if (sorted.empty()) {
        return 0;
    }
    // A percentage above 100 would index past the end; it reads the largest.
    const std::uint64_t rank = std::min<std::uint32_t>(percentage, 100);
    const std::uint64_t index = (static_cast<std::uint64_t>(sorted.size()) - 1) * rank / 100;
    return sorted[static_cast<std::size_t>(index)];
}

}  // namespace quarn_profile

namespace quarn_profile::detail {

void IntervalUnion::add_elsewhere(std::uint64_t run, std::uint64_t start, std::uint64_t end) {
    if (end <= start) {
        return;
    }
    const auto ends_before_start = [start](const CycleInterval& interval) {
        return interval.end < start;
    };
    // The sentinel ends after every start, so the search stops on it at the
    // latest.
    const bool resume = run == cursor_run_ && start >= cursor_start_;
    const auto from = covered_.begin() + static_cast<std::ptrdiff_t>(resume ? cursor_ : 0);
    const std::size_t at = static_cast<std::size_t>(
        std::partition_point(from, covered_.end(), ends_before_start) - covered_.begin());
    cursor_ = at;
    cursor_run_ = run;
    cursor_start_ = start;

    // Every covered interval before `at` ends before `start`, so widening the
    // one at `at` keeps the list sorted; it must not reach the next one.
    CycleInterval& hit = covered_[at];
    if (hit.start <= end && std::max(hit.end, end) < covered_[at + 1].start) {
        hit.start = std::min(hit.start, start);
        hit.end = std::max(hit.end, end);
        return;
    }
    pending_.push_back(CycleInterval{start, end});
    // Merging only once the side list is as long as the covered one keeps the
    // merges' total cost linear in what they merge.
    constexpr std::size_t least_batch = 64;
    if (pending_.size() >= std::max(least_batch, covered_.size())) {
        merge_pending();
    }
}

void IntervalUnion::merge_pending() {
    if (pending_.empty()) {
        return;
    }
    std::sort(pending_.begin(), pending_.end());
    scratch_.clear();
    scratch_.reserve(covered_.size() + pending_.size());
    auto append = [this](const CycleInterval& next) {
        if (!scratch_.empty() && next.start <= scratch_.back().end) {
            scratch_.back().end = std::max(scratch_.back().end, next.end);
        } else {
            scratch_.push_back(next);
        }
    };
    const std::size_t covered = covered_.size() - 1;  // less the sentinel
    std::size_t c = 0;
    std::size_t p = 0;
    while (c < covered || p < pending_.size()) {
        if (p == pending_.size() || (c < covered && covered_[c].start <= pending_[p].start)) {
            append(covered_[c++]);
        } else {
            append(pending_[p++]);
        }
    }
    scratch_.push_back(sentinel);
    covered_.swap(scratch_);
    pending_.clear();
    // The covered list changed under the cursor.
    cursor_run_ = std::numeric_limits<std::uint64_t>::max();
}

std::uint64_t IntervalUnion::length() {
    merge_pending();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i + 1 < covered_.size(); ++i) {
        total += covered_[i].end - covered_[i].start;
    }
    return total;
}

namespace {

// The widest count table a multiset of `count` values keeps: never much
// wider than the number of values, so that memory follows the values, and
// bounded so that a few groups of spread-out values stay affordable.
std::uint64_t widest_counts(std::uint64_t count) {
    constexpr std::uint64_t least = 1024;
    constexpr std::uint64_t most = 1U << 20U;
    return std::min(most, least + 4 * count);
}

// The value of `rank` (0-based, ascending) in a multiset given by `counts`,
// where counts[i] counts the value `base` + i.
template <typename Count>
std::uint32_t value_at_rank(std::span<const Count> counts, std::uint32_t base, std::uint64_t rank) {
    std::uint64_t through = 0;  // values up to and including the current one
    for (std::size_t offset = 0; offset < counts.size(); ++offset) {
        through += counts[offset];
        if (through > rank) {
            return base + static_cast<std::uint32_t>(offset);
        }
    }
    return base + static_cast<std::uint32_t>(counts.size() - 1);
}

// Radix selection sorts values into buckets by their bits above `shift`,
// counted from the least value.
constexpr std::size_t bucket_count = 1U << 12U;

unsigned shift_for(std::uint32_t range) {
    unsigned shift = 0;
    while ((range >> shift) >= bucket_count) {
        ++shift;
    }
    return shift;
}

// The number of values of `parts` (lists of values no less than `lowest`)
// in each bucket.
template <typename Parts>
std::vector<std::uint64_t> bucket_histogram(const Parts& parts, std::uint32_t lowest,
                                            unsigned shift) {
    std::vector<std::uint64_t> histogram(bucket_count, 0);
    for (const auto& part : parts) {
        for (const std::uint32_t value : part) {
            ++histogram[(value - lowest) >> shift];
        }
    }
    return histogram;
}

// The bucket holding `rank`, and the rank within that bucket.
std::pair<std::size_t, std::uint64_t> bucket_of_rank(const std::vector<std::uint64_t>& histogram,
                                                     std::uint64_t rank) {
    std::size_t bucket = 0;
    while (rank >= histogram[bucket]) {
        rank -= histogram[bucket];
        ++bucket;
    }
    return {bucket, rank};
}

// The least and greatest value a bucket can hold, within [lowest, highest].
std::pair<std::uint32_t, std::uint32_t> bucket_bounds(std::size_t bucket, std::uint32_t lowest,
                                                      std::uint32_t highest, unsigned shift) {
    const std::uint64_t low = std::uint64_t{lowest} + (std::uint64_t{bucket} << shift);
    const std::uint64_t high = low + (std::uint64_t{1} << shift) - 1;
    return {static_cast<std::uint32_t>(low),
            static_cast<std::uint32_t>(std::min<std::uint64_t>(high, highest))};
}

// The value of `rank` among `values`, all in [lowest, highest]; reorders and
// shrinks `values`. Every round narrows the range by the bucket count.
std::uint32_t select_in_place(std::vector<std::uint32_t>& values, std::uint32_t lowest,
                              std::uint32_t highest, std::uint64_t rank) {
    while (true) {
        const std::uint32_t range = highest - lowest;
        if (range < bucket_count) {
            std::vector<std::uint64_t> counts(std::size_t{range} + 1, 0);
            for (const std::uint32_t value : values) {
                ++counts[value - lowest];
            }
            return value_at_rank<std::uint64_t>(counts, lowest, rank);
        }
        const unsigned shift = shift_for(range);
        const std::span<const std::uint32_t> all(values);
        const auto [bucket, within] =
            bucket_of_rank(bucket_histogram(std::span(&all, 1), lowest, shift), rank);
        std::erase_if(values, [&, wanted = bucket](std::uint32_t value) {
            return ((value - lowest) >> shift) != wanted;
        });
        std::tie(lowest, highest) = bucket_bounds(bucket, lowest, highest, shift);
        rank = within;
    }
}

}  // namespace

void CycleMultiset::widen_or_list() {
    const std::uint64_t range = std::uint64_t{highest_} - lowest_ + 1;
    if (range > widest_counts(count_) || count_ >= std::numeric_limits<std::uint32_t>::max()) {
        // Too spread out to count: list every value counted so far.
        for (std::size_t offset = 0; offset < counts_.size(); ++offset) {
            for (std::uint32_t n = counts_[offset]; n > 0; --n) {
                if (chunks_.empty() || chunks_.back().size() == chunk_size) {
                    chunks_.emplace_back().reserve(chunk_size);
                }
                chunks_.back().push_back(base_ + static_cast<std::uint32_t>(offset));
            }
        }
        counts_ = {};
        listing_ = true;
        next_density_check_ = 2 * count_;
        return;
    }
    // Grow at least twofold, so that values creeping outwards one by one
    // cost amortised constant time, but never beyond the counting limit or
    // the 32-bit values.
    constexpr std::uint64_t least_counts = 16;
    const std::uint64_t wanted = std::min<std::uint64_t>(
        std::max({range, 2 * std::uint64_t{counts_.size()}, least_counts}), widest_counts(count_));
    const std::uint64_t spare = wanted - range;
    std::uint64_t new_base = lowest_;
    if (!counts_.empty() && lowest_ < base_) {
        // Growing downwards: leave the spare room below.
        new_base = lowest_ > spare ? lowest_ - spare : 0;
    }
    const std::uint64_t top = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    new_base = std::min(new_base, top - wanted);
    std::vector<std::uint32_t> widened(static_cast<std::size_t>(wanted), 0);
    // Only values within [lowest_, highest_] have counts, and the new table
    // covers that range; the old table's spare room is left behind.
    for (std::size_t offset = 0; offset < counts_.size(); ++offset) {
        if (counts_[offset] != 0) {
            widened[static_cast<std::size_t>(base_ + offset - new_base)] = counts_[offset];
        }
    }
    counts_.swap(widened);
    base_ = static_cast<std::uint32_t>(new_base);
}

void CycleMultiset::count_if_dense() {
    next_density_check_ = 2 * count_;
    const std::uint64_t range = std::uint64_t{highest_} - lowest_ + 1;
    if (range > widest_counts(count_) || count_ >= std::numeric_limits<std::uint32_t>::max()) {
        return;
    }
    counts_.assign(static_cast<std::size_t>(range), 0);
    base_ = lowest_;
    for (const auto& chunk : chunks_) {
        for (const std::uint32_t value : chunk) {
            ++counts_[value - base_];
        }
    }
    chunks_ = {};
    listing_ = false;
}

MedianAndP95 CycleMultiset::median_and_p95(std::vector<std::uint32_t>& scratch) const {
    MedianAndP95 result;
    if (count_ == 0) {
        return result;
    }
    // The ranks `percentile` reads.
    const std::uint64_t median_rank = (count_ - 1) * 50 / 100;
    const std::uint64_t p95_rank = (count_ - 1) * 95 / 100;
    if (!listing_) {
        const std::span<const std::uint32_t> counts(counts_);
        result.median = value_at_rank(counts, base_, median_rank);
        result.p95 = value_at_rank(counts, base_, p95_rank);
        return result;
    }
    // One histogram over every value serves both ranks; then only the
    // values in each rank's bucket are gathered and narrowed further.
    const unsigned shift = shift_for(highest_ - lowest_);
    const std::vector<std::uint64_t> histogram = bucket_histogram(chunks_, lowest_, shift);
    const auto select = [&](std::uint64_t rank) {
        const auto [bucket, within] = bucket_of_rank(histogram, rank);
        scratch.clear();
        for (const auto& chunk : chunks_) {
            for (const std::uint32_t value : chunk) {
                if (((value - lowest_) >> shift) == bucket) {
                    scratch.push_back(value);
                }
            }
        }
        const auto [low, high] = bucket_bounds(bucket, lowest_, highest_, shift);
        return select_in_place(scratch, low, high, within);
    };
    result.median = select(median_rank);
    result.p95 = select(p95_rank);
    return result;
}

}  // namespace quarn_profile::detail
