#include "quarn_profile/statistics.hpp"

#include <algorithm>
#include <limits>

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

void IntervalUnion::add(std::uint64_t run, std::uint64_t start, std::uint64_t end) {
    if (end <= start) {
        return;
    }
    const auto ends_before_start = [start](const CycleInterval& interval) {
        return interval.end < start;
    };
    std::size_t at = 0;
    if (run == cursor_run_ && start >= cursor_start_) {
        // Usually the next covered interval or the one after; a long way off,
        // binary search the rest.
        at = cursor_;
        constexpr int linear_steps = 4;
        for (int step = 0; at < covered_.size() && ends_before_start(covered_[at]); ++step) {
            if (step == linear_steps) {
                at = static_cast<std::size_t>(
                    std::partition_point(covered_.begin() + static_cast<std::ptrdiff_t>(at),
                                         covered_.end(), ends_before_start) -
                    covered_.begin());
                break;
            }
            ++at;
        }
    } else {
        at = static_cast<std::size_t>(
            std::partition_point(covered_.begin(), covered_.end(), ends_before_start) -
            covered_.begin());
    }
    cursor_ = at;
    cursor_run_ = run;
    cursor_start_ = start;

    // Every covered interval before `at` ends before `start`, so widening the
    // one at `at` keeps the list sorted; it must not reach the next one.
    if (at < covered_.size() && covered_[at].start <= end) {
        const std::uint64_t widened_end = std::max(covered_[at].end, end);
        if (at + 1 == covered_.size() || widened_end < covered_[at + 1].start) {
            covered_[at].start = std::min(covered_[at].start, start);
            covered_[at].end = widened_end;
            return;
        }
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
    std::size_t c = 0;
    std::size_t p = 0;
    while (c < covered_.size() || p < pending_.size()) {
        if (p == pending_.size() ||
            (c < covered_.size() && covered_[c].start <= pending_[p].start)) {
            append(covered_[c++]);
        } else {
            append(pending_[p++]);
        }
    }
    covered_.swap(scratch_);
    pending_.clear();
    // The covered list changed under the cursor.
    cursor_run_ = std::numeric_limits<std::uint64_t>::max();
}

std::uint64_t IntervalUnion::length() {
    merge_pending();
    std::uint64_t total = 0;
    for (const CycleInterval& interval : covered_) {
        total += interval.end - interval.start;
    }
    return total;
}

MedianAndP95 median_and_p95(std::span<std::uint32_t> values, std::uint32_t lowest,
                            std::uint32_t highest, std::vector<std::uint32_t>& counts) {
    const std::size_t n = values.size();
    if (n == 0) {
        return {};
    }
    // The ranks `percentile` reads.
    const std::size_t median_rank = (n - 1) * 50 / 100;
    const std::size_t p95_rank = (n - 1) * 95 / 100;
    const std::uint64_t range = std::uint64_t{highest} - lowest;
    // Counting costs a pass over the values and one over the range; it pays
    // while the range is no wider than a few times the number of values.
    constexpr std::uint64_t slack = 1024;
    if (range < 4 * static_cast<std::uint64_t>(n) + slack &&
        n < std::numeric_limits<std::uint32_t>::max()) {
        counts.assign(static_cast<std::size_t>(range) + 1, 0);
        for (const std::uint32_t value : values) {
            ++counts[value - lowest];
        }
        MedianAndP95 result;
        std::size_t below = 0;  // values less than the current one
        bool median_found = false;
        for (std::size_t offset = 0; offset < counts.size(); ++offset) {
            below += counts[offset];
            if (!median_found && below > median_rank) {
                result.median = lowest + static_cast<std::uint32_t>(offset);
                median_found = true;
            }
            if (below > p95_rank) {
                result.p95 = lowest + static_cast<std::uint32_t>(offset);
                break;
            }
        }
        return result;
    }
    const auto at = [&values](std::size_t rank) {
        return values.begin() + static_cast<std::ptrdiff_t>(rank);
    };
    std::nth_element(values.begin(), at(p95_rank), values.end());
    MedianAndP95 result;
    result.p95 = *at(p95_rank);
    // Everything before the 95th-percentile rank is no greater than it, so
    // the median rank lies within that prefix.
    std::nth_element(values.begin(), at(median_rank), at(p95_rank));
    result.median = median_rank == p95_rank ? result.p95 : *at(median_rank);
    return result;
}

}  // namespace quarn_profile::detail
