// What one tile did in one superstep: the cycles of its samples that lie
// inside the superstep's window, by category.
#pragma once

#include <algorithm>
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
    // Kernels with cycles above 0, in the order their samples were met.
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
            // A superstep runs few kernels: a search beats an index.
            for (KernelCycles& entry : kernels) {
                if (entry.kernel == facts.kernel) {
                    entry.cycles += cycles;
                    return;
                }
            }
            kernels.push_back(KernelCycles{facts.kernel, cycles});
        } else if (facts.exchange) {
            exchange += cycles;
        }
    }

    // The other cycles of a window `window` cycles long: what kernels and
    // exchange leave of it, 0 when overlapping samples cover more.
    std::uint64_t other(std::uint64_t window) const noexcept {
        const std::uint64_t recorded = kernel_total + exchange;
        return window > recorded ? window - recorded : 0;
    }
};

// Cycles of [start, end) that also lie in [window_start, window_end).
constexpr std::uint64_t overlap(std::uint64_t start, std::uint64_t end, std::uint64_t window_start,
                                std::uint64_t window_end) noexcept {
    const std::uint64_t from = std::max(start, window_start);
    const std::uint64_t to = std::min(end, window_end);
    return to > from ? to - from : 0;
}

// The activity of a well-ordered tile (`BarrierArrivals::well_ordered`) in
// the window [`start`, `end`) that its arrival sample at `position` closes:
// only the samples just before it can lie inside, and the walk back stops at
// the first that ends before the window.
template <typename Tile, typename Facts>
void walk_superstep(Facts& facts, const Tile& tile, std::uint64_t position, std::uint64_t start,
                    std::uint64_t end, const Timeline& base, SuperstepActivity& activity) {
    activity.clear();
    if (end <= start) {
        return;
    }
    for (auto i = static_cast<std::size_t>(position); i-- > 0;) {
        const auto& sample = tile.samples[i];
        const SamplePlacement placed =
            place_interval(sample.start_cycle, duration(sample), base.origin, base.crop);
        if (placed.end <= start) {
            break;
        }
        activity.add(facts(sample), overlap(placed.offset, placed.end, start, end));
    }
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
