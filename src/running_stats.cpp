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

namespace {

// The value of rank `rank` (0-based, ascending) among the `count` values at
// `first` in `scratch`, which all lie in [low, low + width): counted per
// value, in slots past the values, when the width is not much more than
// their number, which a bucket of many clustered values is, and selected
// otherwise. The values may be reordered.
std::uint32_t select_in_bucket(std::vector<std::uint32_t>& scratch, std::size_t first,
                               std::size_t count, std::uint32_t low, std::uint64_t width,
                               std::uint64_t rank) {
    if (width <= 4 * std::uint64_t{count} && width <= (std::uint64_t{1} << 20U) &&
        count < std::numeric_limits<std::uint32_t>::max()) {
        const std::size_t slots_at = scratch.size();
        scratch.resize(slots_at + static_cast<std::size_t>(width), 0);
        std::uint32_t* const slots = scratch.data() + slots_at;
        for (std::size_t at = first; at < first + count; ++at) {
            ++slots[scratch[at] - low];
        }
        std::size_t slot = 0;
        while (rank >= slots[slot]) {
            rank -= slots[slot];
            ++slot;
        }
        scratch.resize(slots_at);
        return low + static_cast<std::uint32_t>(slot);
    }
    const auto begin = scratch.begin() + static_cast<std::ptrdiff_t>(first);
    const auto nth = begin + static_cast<std::ptrdiff_t>(rank);
    std::nth_element(begin, nth, begin + static_cast<std::ptrdiff_t>(count));
    return *nth;
}

}  // namespace

namespace {

// Calls `visit(piece, base)` with every piece of `pieces`, narrow ones
// first: the values of a piece are its entries plus `base`.
template <typename Visit>
void for_each_piece(const CyclePieces& pieces, Visit&& visit) {
    for (const auto& piece : pieces.narrow) {
        visit(piece, pieces.narrow_base);
    }
    for (const auto& piece : pieces.wide) {
        visit(piece, std::uint32_t{0});
    }
}

}  // namespace

CycleDescription describe_cycles(std::span<const std::uint32_t> values,
                                 std::vector<std::uint32_t>& scratch) {
    const std::array<std::span<const std::uint32_t>, 1> wide{values};
    return describe_cycles(CyclePieces{{}, 0, wide}, scratch);
}

CycleDescription describe_cycles(const CyclePieces& pieces, std::vector<std::uint32_t>& scratch) {
    CycleDescription description;
    for_each_piece(pieces, [&](auto piece, std::uint32_t) { description.size += piece.size(); });
    if (description.size == 0) {
        return description;
    }
    // Four tables of counts, sums and maxima, taken in turn: values of one
    // group cluster, so that successive values often land in one bucket, and
    // with one table each count would wait for the store of the one before
    // it. Counted in 32 bits, a piece of at most 2^32 - 1 values at a time.
    constexpr std::size_t lane_count = 4;
    std::array<std::uint64_t, cycle_buckets::count> counts{};
    std::array<std::array<std::uint32_t, cycle_buckets::count>, lane_count> lanes{};
    std::array<std::uint64_t, lane_count> sums{};
    std::array<std::uint32_t, lane_count> highests{};
    constexpr std::size_t most_at_once = std::numeric_limits<std::uint32_t>::max() - lane_count;
    std::size_t unfolded = 0;  // values in the lanes' counts
    const auto fold = [&] {
        for (auto& lane : lanes) {
            for (std::size_t bucket = 0; bucket < cycle_buckets::count; ++bucket) {
                counts[bucket] += lane[bucket];
            }
            lane.fill(0);
        }
        unfolded = 0;
    };
    for_each_piece(pieces, [&](auto whole, std::uint32_t base) {
        for (std::size_t start = 0; start < whole.size(); start += most_at_once) {
            const auto piece = whole.subspan(start, std::min(most_at_once, whole.size() - start));
            if (piece.size() > most_at_once - unfolded) {
                fold();
            }
            unfolded += piece.size();
            const std::size_t rounds = piece.size() / lane_count;
            for (std::size_t round = 0; round < rounds; ++round) {
                for (std::size_t lane = 0; lane < lane_count; ++lane) {
                    const std::uint32_t value = base + piece[lane_count * round + lane];
                    ++lanes[lane][cycle_buckets::bucket_of(value)];
                    sums[lane] += value;
                    highests[lane] = std::max(highests[lane], value);
                }
            }
            for (std::size_t at = rounds * lane_count; at < piece.size(); ++at) {
                const std::uint32_t value = base + piece[at];
                ++lanes[0][cycle_buckets::bucket_of(value)];
                sums[0] += value;
                highests[0] = std::max(highests[0], value);
            }
        }
    });
    fold();
    for (std::size_t lane = 0; lane < lane_count; ++lane) {
        description.sum += sums[lane];
        description.highest = std::max(description.highest, highests[lane]);
    }
    const std::span<const std::uint64_t> all(counts);
    const BucketRank median = bucket_of_rank(all, percentile_rank(description.size, 50));
    const BucketRank p95 = bucket_of_rank(all, percentile_rank(description.size, 95));
    // The values of the two buckets, the median's first; one list when they
    // share a bucket. Each list is followed by a spare slot: every value is
    // written to both lists' next slots without a branch on where it lands
    // (which is random), and only the list it belongs to moves on, so a full
    // list keeps writing its spare slot.
    const std::uint32_t median_low = cycle_buckets::low_of_bucket(median.bucket);
    const std::uint32_t p95_low = cycle_buckets::low_of_bucket(p95.bucket);
    const std::uint64_t median_width = bucket_width(median.bucket);
    const std::uint64_t p95_width = p95.bucket == median.bucket ? 0 : bucket_width(p95.bucket);
    const std::size_t median_count = counts[median.bucket];
    const std::size_t p95_first = median_count + 1;
    const std::size_t p95_count = p95_width == 0 ? 0 : counts[p95.bucket];
    scratch.resize(p95_first + p95_count + 1);
    if (median_width > 1 || p95_width > 1) {
        std::size_t median_filled = 0;
        std::size_t p95_filled = p95_first;
        std::uint32_t* const slots = scratch.data();
        for_each_piece(pieces, [&](auto piece, std::uint32_t base) {
            for (const std::uint32_t entry : piece) {
                const std::uint32_t value = base + entry;
                const bool in_median = value - median_low < median_width;
                const bool in_p95 = value - p95_low < p95_width;
                slots[median_filled] = value;
                slots[p95_filled] = value;
                median_filled += in_median ? 1U : 0U;
                p95_filled += in_p95 ? 1U : 0U;
            }
        });
    }
    const auto select = [&](std::uint32_t low, std::uint64_t width, std::size_t first,
                            std::size_t count, std::uint64_t rank) {
        if (width <= 1) {
            return low;
        }
        return select_in_bucket(scratch, first, count, low, width, rank);
    };
    description.ranks.median = select(median_low, median_width, 0, median_count, median.rank);
    if (p95.bucket == median.bucket) {
        description.ranks.p95 = select(median_low, median_width, 0, median_count, p95.rank);
    } else {
        description.ranks.p95 = select(p95_low, p95_width, p95_first, p95_count, p95.rank);
    }
    return description;
}

CycleDescription describe_cycles(const CyclePieces& pieces, EntryCounts& counts,
                                 std::vector<std::uint32_t>& scratch) {
    constexpr std::size_t entries = std::size_t{1} << 16U;
    constexpr unsigned block_bits = 8;
    constexpr std::size_t blocks = entries >> block_bits;
    std::uint64_t narrow = 0;
    for (const auto& piece : pieces.narrow) {
        narrow += piece.size();
    }
    std::uint64_t wide = 0;
    for (const auto& piece : pieces.wide) {
        wide += piece.size();
    }
    if (narrow < 64 || wide > narrow / 8 || narrow >= std::numeric_limits<std::uint32_t>::max()) {
        return describe_cycles(pieces, scratch);
    }
    if (counts.per_entry.size() != entries) {
        counts.per_entry.assign(entries, 0);
    }
    std::uint32_t* const per_entry = counts.per_entry.data();
    // The counts per block of 256 entries, which lead a rank to its block, in
    // four tables taken in turn: successive entries often share a block, and
    // with one table each count would wait for the store of the one before.
    constexpr std::size_t lane_count = 4;
    std::array<std::array<std::uint32_t, blocks>, lane_count> lanes{};
    std::array<std::uint64_t, lane_count> sums{};
    std::array<std::uint32_t, lane_count> highests{};
    for (const auto& piece : pieces.narrow) {
        const std::size_t rounds = piece.size() / lane_count;
        for (std::size_t round = 0; round < rounds; ++round) {
            if (round % 8 == 0) {
                __builtin_prefetch(piece.data() + lane_count * round + 256);
            }
            for (std::size_t lane = 0; lane < lane_count; ++lane) {
                const std::uint32_t entry = piece[lane_count * round + lane];
                ++per_entry[entry];
                ++lanes[lane][entry >> block_bits];
                sums[lane] += entry;
                highests[lane] = std::max(highests[lane], entry);
            }
        }
        for (std::size_t at = rounds * lane_count; at < piece.size(); ++at) {
            const std::uint32_t entry = piece[at];
            ++per_entry[entry];
            ++lanes[0][entry >> block_bits];
            sums[0] += entry;
            highests[0] = std::max(highests[0], entry);
        }
    }
    std::array<std::uint32_t, blocks>& per_block = lanes[0];
    for (std::size_t lane = 1; lane < lane_count; ++lane) {
        for (std::size_t block = 0; block < blocks; ++block) {
            per_block[block] += lanes[lane][block];
        }
    }
    // The wide values in order; those below the base come before every
    // narrow value, the others after.
    scratch.clear();
    for (const auto& piece : pieces.wide) {
        scratch.insert(scratch.end(), piece.begin(), piece.end());
    }
    std::sort(scratch.begin(), scratch.end());
    const auto below = static_cast<std::uint64_t>(
        std::lower_bound(scratch.begin(), scratch.end(), pieces.narrow_base) - scratch.begin());

    CycleDescription description;
    description.size = narrow + wide;
    description.sum = std::uint64_t{pieces.narrow_base} * narrow;
    for (std::size_t lane = 0; lane < lane_count; ++lane) {
        description.sum += sums[lane];
        description.highest = std::max(description.highest, highests[lane]);
    }
    description.highest += pieces.narrow_base;
    for (const std::uint32_t value : scratch) {
        description.sum += value;
    }
    if (!scratch.empty()) {
        description.highest = std::max(description.highest, scratch.back());
    }
    const auto value_at = [&](std::uint64_t rank) {
        if (rank < below) {
            return scratch[static_cast<std::size_t>(rank)];
        }
        rank -= below;
        if (rank >= narrow) {
            return scratch[static_cast<std::size_t>(below + rank - narrow)];
        }
        std::size_t block = 0;
        while (rank >= per_block[block]) {
            rank -= per_block[block];
            ++block;
        }
        std::size_t entry = block << block_bits;
        while (rank >= per_entry[entry]) {
            rank -= per_entry[entry];
            ++entry;
        }
        return pieces.narrow_base + static_cast<std::uint32_t>(entry);
    };
    description.ranks.median = value_at(percentile_rank(description.size, 50));
    description.ranks.p95 = value_at(percentile_rank(description.size, 95));
    for (const auto& piece : pieces.narrow) {
        for (const std::uint16_t entry : piece) {
            per_entry[entry] = 0;
        }
    }
    return description;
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
