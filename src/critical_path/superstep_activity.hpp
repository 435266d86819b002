// What one tile did in one superstep: the cycles of its samples that lie
// inside the superstep's window, by category.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "critical_path/path_facts.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_profile::detail {

struct KernelCycles {
    std::uint32_t kernel = 0;
    std::uint64_t cycles = 0;
};

struct SuperstepActivity {
    std::uint64_t exchange = 0;
    std::uint64_t kernel_total = 0;
    // Kernels with cycles above 0, each once, in the order their samples
    // were met.
    std::vector<KernelCycles> kernels;

    void clear() noexcept {
        exchange = 0;
        kernel_total = 0;
        kernels.clear();
    }

    // Adds `cycles` of a sample with `facts`; other cycles are what the
    // window holds beyond kernels and exchange, so they are not added.
    void add(const PathFacts& facts, std::uint64_t cycles) {
        if (cycles == 0) {
            return;
        }
        if (facts.kernel != no_slot) {
            kernel_total += cycles;
            add_kernel(facts.kernel, cycles);
        } else if (facts.exchange) {
            exchange += cycles;
        }
    }

    // Adds `cycles`, above 0, to kernel `kernel` alone.
    void add_kernel(std::uint32_t kernel, std::uint64_t cycles) {
        // A superstep runs few kernels: a search beats an index.
        for (KernelCycles& entry : kernels) {
            if (entry.kernel == kernel) {
                entry.cycles += cycles;
                return;
            }
        }
        kernels.push_back(KernelCycles{kernel, cycles});
    }
};

// The other cycles of a window `window` cycles long in which kernels and
// exchange took `recorded`: what they leave of it, 0 when overlapping
// samples cover more.
constexpr std::uint64_t other_cycles(std::uint64_t window, std::uint64_t recorded) noexcept {
    return window > recorded ? window - recorded : 0;
}

// Cycles of [start, end) that also lie in [window_start, window_end).
constexpr std::uint64_t overlap(std::uint64_t start, std::uint64_t end, std::uint64_t window_start,
                                std::uint64_t window_end) noexcept {
    const std::uint64_t from = std::max(start, window_start);
    const std::uint64_t to = std::min(end, window_end);
    return to > from ? to - from : 0;
}

// The activity of a tile whose samples are in order (`BarrierArrivals::
// ordered`) in the window [`start`, `end`) that its arrival sample at
// `position` closes: only the samples just before it can lie inside, and the
// walk back stops at the first that ends before the window. `category(sample)`
// gives a sample's category code (`PathFacts::category`). It runs once per
// tile and barrier, so the running totals stay in registers rather than in
// `activity`, which a store through a kernel entry could alias.
template <typename Tile, typename Category>
void walk_superstep(Category category, const Tile& tile, std::uint64_t position,
                    std::uint64_t start, std::uint64_t end, const Timeline& base,
                    SuperstepActivity& activity) {
    activity.kernels.clear();
    std::uint64_t exchange = 0;
    std::uint64_t kernel_total = 0;
    if (end > start) {
        const auto* const samples = tile.samples.data();
        const std::uint32_t origin = base.origin;
        const std::uint64_t crop = base.crop;
        for (auto i = static_cast<std::size_t>(position); i-- > 0;) {
            const auto& sample = samples[i];
            const std::uint64_t raw_offset = counter_distance(origin, sample.start_cycle);
            const std::uint64_t raw_end = raw_offset + duration(sample);
            const std::uint64_t placed_end = raw_end > crop ? raw_end - crop : 0;
            if (placed_end <= start) {
                break;
            }
            const std::uint64_t placed = raw_offset > crop ? raw_offset - crop : 0;
            const std::uint64_t cycles = overlap(placed, placed_end, start, end);
            const std::uint32_t code = category(sample);
            if (code < exchange_code && cycles > 0) {
                kernel_total += cycles;
                activity.add_kernel(code, cycles);
            } else if (code == exchange_code) {
                exchange += cycles;
            }
        }
    }
    activity.exchange = exchange;
    activity.kernel_total = kernel_total;
}

// The kernel and exchange cycles of a window, for the "other" remainder.
struct RecordedCycles {
    std::uint64_t kernels = 0;
    std::uint64_t exchange = 0;
};

// The cycles in the window [`start`, `end`) of a tile whose samples are in
// order, read forward from sample `from` up to the window's arrival sample at
// `position`: `from` must be the arrival sample of the tile's previous
// superstep (or 0), since every sample before it ends before this window.
// Walking each tile forward from one superstep to the next reads every
// sample once. A kernel's cycles are added to `own[c]` when it is
// `columns[c]`, otherwise passed to `stray(kernel, cycles)`; `own` is not
// cleared. `category(sample)` gives a sample's category code.
//
// Every sample before the arrival sample ends by `end`, so only the window's
// start cuts one, and the window is moved onto the uncropped offsets
// instead of each sample onto the cropped timeline; the categories are
// summed without a branch, the window's few kernels each compared.
// `Columns` above 0 fixes the number of columns at compile time, so that the
// sums stay in registers; 0 takes `column_count`.
template <std::size_t Columns, typename Tile, typename Category, typename Stray>
RecordedCycles walk_forward(Category category, const Tile& tile, std::size_t from,
                            std::size_t position, std::uint64_t start, std::uint64_t end,
                            const Timeline& base, const std::uint32_t* columns,
                            std::size_t column_count, std::uint64_t* own, Stray stray) {
    RecordedCycles recorded;
    if (end <= start) {
        return recorded;
    }
    std::uint64_t first = 0;  // the window's start as an uncropped offset
    if (__builtin_add_overflow(start, base.crop, &first)) {
        return recorded;  // past every sample
    }
    const auto* const samples = tile.samples.data();
    const std::uint32_t origin = base.origin;
    std::uint64_t kernels = 0;
    std::uint64_t exchange = 0;
    const std::size_t count = Columns > 0 ? Columns : column_count;
    std::array<std::uint64_t, Columns> sums{};
    std::uint64_t* const sum = Columns > 0 ? sums.data() : own;
    for (std::size_t i = from; i < position; ++i) {
        const auto& sample = samples[i];
        const std::uint64_t offset = counter_distance(origin, sample.start_cycle);
        const std::uint64_t sample_end = offset + duration(sample);
        const std::uint64_t from_offset = std::max(offset, first);
        const std::uint64_t cycles = sample_end > from_offset ? sample_end - from_offset : 0;
        const std::uint32_t code = category(sample);
        bool matched = false;
        for (std::size_t c = 0; c < count; ++c) {
            const bool hit = columns[c] == code;
            sum[c] += hit ? cycles : 0;
            matched = matched || hit;
        }
        const bool kernel = code < exchange_code;
        kernels += kernel ? cycles : 0;
        exchange += code == exchange_code ? cycles : 0;
        if (kernel && !matched && cycles > 0) [[unlikely]] {
            stray(code, cycles);
        }
    }
    for (std::size_t c = 0; c < Columns; ++c) {
        own[c] += sums[c];
    }
    recorded.kernels = kernels;
    recorded.exchange = exchange;
    return recorded;
}

// A window of one tile for `merge_supersteps`.
struct SuperstepWindow {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t activity = 0;  // where its activity goes
};

// The activities of any tile in `windows`, which must be non-empty, disjoint
// and ordered by start (a tile's supersteps are): the tile's samples are
// sorted by start and each is added to every window it reaches.
template <typename Tile, typename Facts>
void merge_supersteps(Facts& facts, const Tile& tile, const Timeline& base,
                      std::span<const SuperstepWindow> windows,
                      std::span<SuperstepActivity> activities) {
    struct Placed {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::size_t position = 0;
    };
    std::vector<Placed> placed;
    for (std::size_t i = 0; i < tile.samples.size(); ++i) {
        const auto& sample = tile.samples[i];
        const SamplePlacement at =
            place_interval(sample.start_cycle, duration(sample), base.origin, base.crop);
        if (at.offset < at.end) {
            placed.push_back(Placed{at.offset, at.end, i});
        }
    }
    std::sort(placed.begin(), placed.end(),
              [](const Placed& left, const Placed& right) { return left.start < right.start; });
    std::size_t first = 0;  // the first window that ends after the sample starts
    for (const Placed& sample : placed) {
        while (first < windows.size() && windows[first].end <= sample.start) {
            ++first;
        }
        for (std::size_t w = first; w < windows.size() && windows[w].start < sample.end; ++w) {
            activities[windows[w].activity].add(
                facts(tile.samples[sample.position]),
                overlap(sample.start, sample.end, windows[w].start, windows[w].end));
        }
    }
}

}  // namespace quarn_profile::detail
