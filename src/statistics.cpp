#include "quarn_profile/statistics.hpp"

#include <algorithm>
#include <span>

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

std::uint64_t percentile_rank(std::uint64_t count, std::uint32_t percentage) noexcept {
    if (count == 0) {
        return 0;
    }
    // A percentage above 100 would index past the end; it reads the largest.
    const std::uint64_t rank = std::min<std::uint32_t>(percentage, 100);
    // Split so that no product leaves 64 bits: merged calibration partials
    // count runs far beyond what fits in memory.
    const std::uint64_t last = count - 1;
    return last / 100 * rank + last % 100 * rank / 100;
}

std::uint32_t percentile(std::span<const std::uint32_t> sorted, std::uint32_t percentage) noexcept {
    if (sorted.empty()) {
        return 0;
    }
    return sorted[static_cast<std::size_t>(percentile_rank(sorted.size(), percentage))];
}

}  // namespace quarn_profile
