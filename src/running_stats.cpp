#include "running_stats.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include "quarn_profile/statistics.hpp"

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
    if (at + 1 == covered_.size()) {
        // Every covered interval ends before `start`: the interval goes last.
        covered_.back() = CycleInterval{start, end};
        covered_.push_back(sentinel);
        after_covered_ = end + 1;
        return;
    }
    CycleInterval& hit = covered_[at];
    if (hit.start <= end && std::max(hit.end, end) < covered_[at + 1].start) {
        hit.start = std::min(hit.start, start);
        hit.end = std::max(hit.end, end);
        note_widened(at);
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
    after_covered_ = scratch_.empty() ? 0 : scratch_.back().end + 1;
    scratch_.push_back(sentinel);
    covered_.swap(scratch_);
    pending_.clear();
    // The covered list changed under the cursor.
    cursor_run_ = std::numeric_limits<std::uint64_t>::max();
}

std::uint64_t IntervalUnion::length() {
    place(tail_run_, tail_.start, tail_.end);
    tail_ = CycleInterval{1, 0};
    merge_pending();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i + 1 < covered_.size(); ++i) {
        total += covered_[i].end - covered_[i].start;
    }
    return total;
}

namespace {

// The widest window a multiset of `count` values keeps: never much wider than
// the number of values, so that memory follows the values, and small enough
// that a few tables fit in cache together.
std::uint32_t widest_window(std::uint64_t count) {
    constexpr std::uint64_t least = 256;
    constexpr std::uint64_t most = 1U << 16U;
    return static_cast<std::uint32_t>(std::min(most, least + 4 * std::min(count, most)));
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

// The value of `rank` (0-based, ascending) among `values`, all in [lowest,
// highest]; reorders and shrinks `values`. Every round narrows the range by
// the bucket count, and only the bucket holding the rank is looked at again.
std::uint32_t select_in_place(std::vector<std::uint32_t>& values, std::uint32_t lowest,
                              std::uint32_t highest, std::uint64_t rank) {
    std::vector<std::uint64_t> counts;
    while (true) {
        const std::uint32_t range = highest - lowest;
        const unsigned shift = shift_for(range);
        counts.assign((std::size_t{range} >> shift) + 1, 0);
        for (const std::uint32_t value : values) {
            ++counts[(value - lowest) >> shift];
        }
        std::size_t bucket = 0;
        while (rank >= counts[bucket]) {
            rank -= counts[bucket];
            ++bucket;
        }
        const std::uint64_t low = std::uint64_t{lowest} + (std::uint64_t{bucket} << shift);
        if (shift == 0) {
            return static_cast<std::uint32_t>(low);
        }
        std::erase_if(values, [&, wanted = bucket](std::uint32_t value) {
            return ((value - lowest) >> shift) != wanted;
        });
        const std::uint64_t high = low + (std::uint64_t{1} << shift) - 1;
        lowest = static_cast<std::uint32_t>(low);
        highest = static_cast<std::uint32_t>(std::min<std::uint64_t>(high, highest));
    }
}

}  // namespace

std::uint64_t CycleMultiset::size() const noexcept {
    std::uint64_t total = listed_;
    for (std::size_t slot = 0; slot < width_; ++slot) {
        total += count_at(slot);
    }
    return total;
}

std::uint64_t CycleMultiset::sum() const noexcept {
    std::uint64_t total = listed_sum_;
    for (std::size_t slot = 0; slot < width_; ++slot) {
        total += count_at(slot) * (std::uint64_t{base_} + slot);
    }
    return total;
}

std::uint32_t CycleMultiset::lowest() const noexcept {
    for (std::size_t slot = 0; slot < width_; ++slot) {
        if (count_at(slot) != 0) {
            const auto value = static_cast<std::uint32_t>(base_ + slot);
            return listed_ > 0 ? std::min(value, listed_lowest_) : value;
        }
    }
    return listed_ > 0 ? listed_lowest_ : 0;
}

std::uint32_t CycleMultiset::highest() const noexcept {
    for (std::size_t slot = width_; slot > 0; --slot) {
        if (count_at(slot - 1) != 0) {
            const auto value = static_cast<std::uint32_t>(base_ + slot - 1);
            return listed_ > 0 ? std::max(value, listed_highest_) : value;
        }
    }
    return listed_ > 0 ? listed_highest_ : 0;
}

void CycleMultiset::carry(std::uint32_t slot) {
    if (carries_.empty()) {
        carries_.assign(width_, 0);
    }
    ++carries_[slot];
}

void CycleMultiset::add_outside(std::uint32_t value) {
    list(value, 1);
    if (listed_ >= next_review_) {
        review();
    }
}

void CycleMultiset::list(std::uint32_t value, std::uint64_t times) {
    if (listed_ == 0) {
        listed_lowest_ = value;
        listed_highest_ = value;
    }
    listed_lowest_ = std::min(listed_lowest_, value);
    listed_highest_ = std::max(listed_highest_, value);
    listed_ += times;
    listed_sum_ += times * value;
    listed_values_.insert(listed_values_.end(), static_cast<std::size_t>(times), value);
}

void CycleMultiset::review() {
    const std::uint64_t count = size();
    const std::uint32_t low = lowest();
    const std::uint32_t high = highest();
    std::uint32_t width = widest_window(count);
    const std::uint64_t range = std::uint64_t{high} - low + 1;
    std::uint64_t base = low;
    if (range <= width) {
        // Everything fits. Room for the values to spread to twice their
        // range, so that the table follows the values rather than their
        // number; most of the spare room goes above, where stragglers land.
        constexpr std::uint64_t least = 1024;
        width =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(width, std::max(2 * range, least)));
        base -= std::min<std::uint64_t>(low, (width - range) / 4);
    } else {
        // Too spread out to count everything: count the values around the
        // median, again with more room above it than below.
        std::vector<std::uint32_t> scratch;
        const std::uint32_t median = value_at_rank((count - 1) / 2, scratch);
        base = std::max<std::uint64_t>(low, median - std::min(median, width / 4));
    }
    const std::uint64_t top = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    base = std::min(base, top - width);

    // Count what falls in the new window, and list the rest.
    std::vector<std::uint16_t> counts(width, 0);
    std::vector<std::uint32_t> carries;
    const auto place = [&](std::uint32_t value, std::uint64_t times) {
        const std::uint64_t slot = value - base;
        if (value < base || slot >= width) {
            list(value, times);
            return;
        }
        const auto at = static_cast<std::size_t>(slot);
        const std::uint64_t total =
            counts[at] + (carries.empty() ? 0 : std::uint64_t{carries[at]} << 16U) + times;
        counts[at] = static_cast<std::uint16_t>(total & 0xFFFFU);
        if (const std::uint64_t high_part = total >> 16U; high_part != 0) {
            if (carries.empty()) {
                carries.assign(width, 0);
            }
            carries[at] = static_cast<std::uint32_t>(high_part);
        }
    };
    std::vector<std::uint32_t> listed;
    listed.swap(listed_values_);
    listed_ = 0;
    listed_sum_ = 0;
    for (const std::uint32_t value : listed) {
        place(value, 1);
    }
    for (std::size_t slot = 0; slot < width_; ++slot) {
        if (const std::uint64_t times = count_at(slot); times != 0) {
            place(static_cast<std::uint32_t>(base_ + slot), times);
        }
    }
    base_ = static_cast<std::uint32_t>(base);
    width_ = width;
    counts_.swap(counts);
    carries_.swap(carries);
    // Reviewing costs about the size, so waiting for a quarter of the size
    // in new listed values keeps its total cost linear; the least wait keeps
    // small multisets from reviewing at every value.
    constexpr std::uint64_t least_wait = 64;
    next_review_ = listed_ + std::max(least_wait, count / 4);
}

std::uint32_t CycleMultiset::value_at_rank(std::uint64_t rank,
                                           std::vector<std::uint32_t>& scratch) const {
    // The listed values below the window come first, then the counted ones,
    // then the listed values above.
    std::uint64_t below = 0;
    std::uint64_t above = 0;
    for (const std::uint32_t value : listed_values_) {
        below += value < base_ ? 1U : 0U;
        above += value >= base_ && value - base_ >= width_ ? 1U : 0U;
    }
    const auto select_listed = [&](bool want_below, std::uint64_t within) {
        scratch.clear();
        std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t most = 0;
        for (const std::uint32_t value : listed_values_) {
            if ((value < base_) == want_below) {
                scratch.push_back(value);
                least = std::min(least, value);
                most = std::max(most, value);
            }
        }
        return select_in_place(scratch, least, most, within);
    };
    if (rank < below) {
        return select_listed(true, rank);
    }
    rank -= below;
    for (std::size_t slot = 0; slot < width_; ++slot) {
        const std::uint64_t times = count_at(slot);
        if (rank < times) {
            return static_cast<std::uint32_t>(base_ + slot);
        }
        rank -= times;
    }
    return select_listed(false, std::min(rank, above - 1));
}

CycleMultiset::Description CycleMultiset::describe(std::vector<std::uint32_t>& scratch) const {
    Description description;
    std::uint64_t counted = 0;
    std::uint64_t counted_sum = 0;
    std::size_t first = width_;
    std::size_t last = 0;
    for (std::size_t slot = 0; slot < width_; ++slot) {
        if (const std::uint64_t times = count_at(slot); times != 0) {
            first = std::min(first, slot);
            last = slot;
            counted += times;
            counted_sum += times * (std::uint64_t{base_} + slot);
        }
    }
    description.size = counted + listed_;
    description.sum = counted_sum + listed_sum_;
    if (description.size == 0) {
        return description;
    }
    description.highest = listed_ > 0 ? listed_highest_ : 0;
    if (counted > 0) {
        description.highest =
            std::max(description.highest, static_cast<std::uint32_t>(base_ + last));
    }
    const std::uint64_t median_rank = percentile_rank(description.size, 50);
    const std::uint64_t p95_rank = percentile_rank(description.size, 95);
    if (listed_ > 0) {
        description.ranks.median = value_at_rank(median_rank, scratch);
        description.ranks.p95 = value_at_rank(p95_rank, scratch);
        return description;
    }
    // Only counts: one walk finds both ranks.
    std::uint64_t through = 0;  // values up to and including the slot
    bool median_found = false;
    for (std::size_t slot = first; slot <= last; ++slot) {
        through += count_at(slot);
        if (!median_found && through > median_rank) {
            description.ranks.median = static_cast<std::uint32_t>(base_ + slot);
            median_found = true;
        }
        if (through > p95_rank) {
            description.ranks.p95 = static_cast<std::uint32_t>(base_ + slot);
            break;
        }
    }
    return description;
}

namespace {

// The bucket that holds rank `rank` (0-based, ascending) among the values
// counted in `counts`, and the rank within it.
struct BucketRank {
    std::uint32_t bucket = 0;
    std::uint64_t rank = 0;
};

template <typename Count>
BucketRank bucket_of_rank(std::span<const Count> counts, std::uint64_t rank) noexcept {
    std::uint32_t bucket = 0;
    while (rank >= counts[bucket]) {
        rank -= counts[bucket];
        ++bucket;
    }
    return BucketRank{bucket, rank};
}

std::uint64_t bucket_width(std::uint32_t bucket) noexcept {
    return std::uint64_t{1} << cycle_buckets::shift_of_bucket(bucket);
}

}  // namespace

CycleDescription describe_cycles(std::span<const std::uint32_t> values,
                                 std::vector<std::uint32_t>& scratch) {
    CycleDescription description;
    description.size = values.size();
    if (values.empty()) {
        return description;
    }
    std::array<std::uint64_t, cycle_buckets::count> counts{};
    std::uint64_t sum = 0;
    std::uint32_t highest = 0;
    for (const std::uint32_t value : values) {
        ++counts[cycle_buckets::bucket_of(value)];
        sum += value;
        highest = std::max(highest, value);
    }
    description.sum = sum;
    description.highest = highest;
    const std::span<const std::uint64_t> all(counts);
    const BucketRank median = bucket_of_rank(all, percentile_rank(values.size(), 50));
    const BucketRank p95 = bucket_of_rank(all, percentile_rank(values.size(), 95));
    // The values of the two buckets, the median's first; one list when they
    // share a bucket.
    const std::uint32_t median_low = cycle_buckets::low_of_bucket(median.bucket);
    const std::uint32_t p95_low = cycle_buckets::low_of_bucket(p95.bucket);
    const std::uint64_t median_width = bucket_width(median.bucket);
    const std::uint64_t p95_width = p95.bucket == median.bucket ? 0 : bucket_width(p95.bucket);
    const std::size_t median_count = counts[median.bucket];
    scratch.resize(median_count + (p95_width == 0 ? 0 : counts[p95.bucket]));
    std::size_t median_filled = 0;
    std::size_t p95_filled = median_count;
    if (median_width > 1 || p95_width > 1) {
        for (const std::uint32_t value : values) {
            if (value - median_low < median_width) {
                scratch[median_filled++] = value;
            } else if (value - p95_low < p95_width) {
                scratch[p95_filled++] = value;
            }
        }
    }
    const auto select = [&](std::uint32_t low, std::uint64_t width, std::size_t first,
                            std::size_t count, std::uint64_t rank) {
        if (width <= 1) {
            return low;
        }
        const auto begin = scratch.begin() + static_cast<std::ptrdiff_t>(first);
        const auto nth = begin + static_cast<std::ptrdiff_t>(rank);
        std::nth_element(begin, nth, begin + static_cast<std::ptrdiff_t>(count));
        return *nth;
    };
    description.ranks.median = select(median_low, median_width, 0, median_count, median.rank);
    if (p95.bucket == median.bucket) {
        description.ranks.p95 = select(median_low, median_width, 0, median_count, p95.rank);
    } else {
        description.ranks.p95 =
            select(p95_low, p95_width, median_count, scratch.size() - median_count, p95.rank);
    }
    return description;
}

void CycleHistograms::resize(std::size_t sets) {
    counts_.resize(sets * cycle_buckets::count, 0);
    if (!carries_.empty()) {
        carries_.resize(counts_.size(), 0);
    }
    totals_.resize(sets * lanes);
}

void CycleHistograms::carry(std::size_t at, std::uint32_t times) {
    if (carries_.empty()) {
        carries_.assign(counts_.size(), 0);
    }
    carries_[at] = static_cast<std::uint16_t>(carries_[at] + times);
}

void CycleHistograms::add(std::uint32_t set, std::uint32_t value, std::uint64_t times) {
    const std::size_t at =
        std::size_t{set} * cycle_buckets::count + cycle_buckets::bucket_of(value);
    const std::uint64_t total = counts_[at] + times;
    counts_[at] = static_cast<std::uint16_t>(total & 0xFFFFU);
    if (const auto high = static_cast<std::uint32_t>(total >> 16U); high != 0) {
        carry(at, high);
    }
    Totals& totals = totals_[std::size_t{set} * lanes];
    totals.sum += times * value;
    totals.highest = std::max(totals.highest, value);
}

void CycleHistograms::counts(std::uint32_t set,
                             std::span<std::uint32_t, cycle_buckets::count> into) const {
    const std::size_t first = std::size_t{set} * cycle_buckets::count;
    for (std::size_t bucket = 0; bucket < cycle_buckets::count; ++bucket) {
        into[bucket] = counts_[first + bucket] +
                       (carries_.empty() ? 0U : std::uint32_t{carries_[first + bucket]} << 16U);
    }
}

CycleDescription CycleHistograms::totals(std::uint32_t set) const {
    CycleDescription description;
    std::array<std::uint32_t, cycle_buckets::count> buckets{};
    counts(set, buckets);
    for (const std::uint32_t count : buckets) {
        description.size += count;
    }
    if (description.size == 0) {
        return description;
    }
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        const Totals& totals = totals_[std::size_t{set} * lanes + lane];
        description.sum += totals.sum;
        description.highest = std::max(description.highest, totals.highest);
    }
    return description;
}

RankRefiner::RankRefiner(const CycleHistograms& histograms)
    : sets_(histograms.sets()), aims_(histograms.sets()) {
    std::uint64_t counted = 0;
    std::uint64_t listed = 0;
    std::array<std::uint32_t, cycle_buckets::count> counts{};
    for (std::uint32_t set = 0; set < sets_.size(); ++set) {
        histograms.counts(set, counts);
        std::uint64_t size = 0;
        for (const std::uint32_t count : counts) {
            size += count;
        }
        if (size == 0) {
            continue;
        }
        Ranks& ranks = sets_[set];
        aim(ranks.median, counts, percentile_rank(size, 50));
        aim(ranks.p95, counts, percentile_rank(size, 95));
        if (ranks.p95.width != 0 && ranks.p95.low == ranks.median.low) {
            // One bucket holds both ranks: its values are kept once, for the
            // median.
            ranks.p95.shared = true;
            ranks.p95.width = 0;
        }
        for (Target* target : {&ranks.median, &ranks.p95}) {
            if (target->width != 0) {
                // Two bytes a value against four a listed one.
                target->per_value = target->width <= std::uint64_t{2} * target->count;
                std::uint64_t& slots = target->per_value ? counted : listed;
                target->offset = slots;
                slots += target->per_value ? target->width : target->count;
                wants_values_ = true;
            }
        }
        aims_[set] = Aim{ranks.median.low, ranks.median.width, ranks.p95.low, ranks.p95.width};
    }
    counted_.assign(static_cast<std::size_t>(counted), 0);
    listed_.assign(static_cast<std::size_t>(listed), 0);
}

void RankRefiner::keep(std::span<const Hit> hits) noexcept {
    for (const Hit hit : hits) {
        Ranks& ranks = sets_[hit.set & ~Hit::p95_flag];
        keep((hit.set & Hit::p95_flag) == 0 ? ranks.median : ranks.p95, hit.value);
    }
}

void RankRefiner::offer(std::span<const Offer> offers) noexcept {
    constexpr std::size_t block_size = 1024;
    std::array<Hit, block_size> waiting;
    for (std::size_t first = 0; first < offers.size(); first += block_size) {
        const std::size_t last = std::min(offers.size(), first + block_size);
        std::size_t count = 0;
        for (std::size_t index = first; index < last; ++index) {
            const Offer offer = offers[index];
            count += hits(aims_[offer.set], offer.set, offer.value, waiting[count]) ? 1U : 0U;
        }
        keep(std::span<const Hit>(waiting.data(), count));
    }
}

void RankRefiner::aim(Target& target, std::span<const std::uint32_t> counts, std::uint64_t rank) {
    const BucketRank found = bucket_of_rank(counts, rank);
    target.low = cycle_buckets::low_of_bucket(found.bucket);
    target.rank = static_cast<std::uint32_t>(found.rank);  // below the bucket's count
    target.count = counts[found.bucket];
    const std::uint64_t width = bucket_width(found.bucket);
    // A bucket of one value needs no second look.
    target.width = width == 1 ? 0 : static_cast<std::uint32_t>(width);
}

std::uint32_t RankRefiner::value_of(Target& target, std::uint32_t rank) {
    if (target.per_value) {
        for (std::uint32_t slot = 0; slot < target.width; ++slot) {
            const std::size_t at = target.offset + slot;
            std::uint64_t times = counted_[at];
            if (!carries_.empty()) {
                if (const auto carry = carries_.find(at); carry != carries_.end()) {
                    times += std::uint64_t{carry->second} << 16U;
                }
            }
            if (rank < times) {
                return target.low + slot;
            }
            rank -= static_cast<std::uint32_t>(times);
        }
        return target.low + (target.width - 1);  // not reached when every value was offered
    }
    const auto first = listed_.begin() + static_cast<std::ptrdiff_t>(target.offset);
    if (target.filled == 0) {
        return target.low;  // not reached when every value was offered
    }
    const auto nth = first + static_cast<std::ptrdiff_t>(std::min(rank, target.filled - 1));
    std::nth_element(first, nth, first + static_cast<std::ptrdiff_t>(target.filled));
    return *nth;
}

MedianAndP95 RankRefiner::ranks(std::uint32_t set) {
    Ranks& ranks = sets_[set];
    MedianAndP95 result;
    result.median =
        ranks.median.width == 0 ? ranks.median.low : value_of(ranks.median, ranks.median.rank);
    if (ranks.p95.shared) {
        result.p95 = value_of(ranks.median, ranks.p95.rank);
    } else {
        result.p95 = ranks.p95.width == 0 ? ranks.p95.low : value_of(ranks.p95, ranks.p95.rank);
    }
    return result;
}

MedianAndP95 CycleMultiset::median_and_p95(std::vector<std::uint32_t>& scratch) const {
    MedianAndP95 result;
    const std::uint64_t count = size();
    if (count == 0) {
        return result;
    }
    result.median = value_at_rank(percentile_rank(count, 50), scratch);
    result.p95 = value_at_rank(percentile_rank(count, 95), scratch);
    return result;
}

}  // namespace quarn_profile::detail
