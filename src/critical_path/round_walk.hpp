// One tile's step through a run measured in rounds: a run whose tiles meet
// their barriers in one order, each barrier after the previous one released,
// is measured a barrier at a time, every tile walked from its previous
// arrival to its next (see `Analysis::report_in_rounds`). The walk finds the
// arrival and sums the superstep's cycles in the same pass, so every sample
// is read once; the late tile, known only once every tile has arrived, is
// compared with the sums afterwards, while they are in cache.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "critical_path/path_facts.hpp"
#include "critical_path/superstep_activity.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_profile::detail {

// Where a tile's walk through the rounds stands.
struct RoundCursor {
    std::size_t next = 0;            // the first sample not yet checked
    std::uint64_t previous_end = 0;  // the uncropped end of the sample before it
    // That sample, once the tile has arrived somewhere, is its previous
    // arrival, which opens the next walk: it lies in the next superstep as
    // far as that one's window reaches. Its uncropped offset and its slot.
    std::uint64_t carried_offset = 0;
    std::uint32_t carried_slot = 0;
    bool carried = false;
    bool active = true;  // false once the tile's samples are all walked
};

// One tile's superstep in a round: its arrival, and the cycles of its
// samples inside the window, as `SuperstepActivity` holds them. Its kernels
// with cycles above 0, each once, are `kernels[first]` up to
// `kernels[first + count]` in the round's list.
struct RoundTile {
    std::uint32_t visit = 0;
    std::uint32_t arrival = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint64_t exchange = 0;
    std::uint64_t kernel_total = 0;
};

// How a tile's walk in a round ended.
enum class RoundEnd : std::uint8_t {
    Arrived,     // at a barrier it had not met before: `barrier`, `raw_arrival`
    Finished,    // its samples ran out first
    OutOfOrder,  // a sample starts before the previous one ends
};

struct RoundOutcome {
    RoundEnd end = RoundEnd::Finished;
    std::uint32_t barrier = no_slot;
    std::uint64_t raw_arrival = 0;
};

// What a round's walks write: the tiles' cycles by slot (`step_code`) while
// one is walked, kept at 0 between walks but for exchange and other, which
// are kept at 1 (see `walk_round`, and `reset`); the slots each walk has
// noted; and the kernels' cycles of every walked tile (`kernels[0]` up to
// `kernels[used]`).
struct RoundScratch {
    std::vector<std::uint64_t> sums;
    std::vector<std::uint32_t> touched;
    std::vector<KernelCycles> kernels;
    std::size_t used = 0;

    // Ready for walks of `kernel_count` kernels.
    void reset(std::size_t kernel_count) {
        sums.assign(kernel_count + first_kernel_slot, 0);
        sums[exchange_slot] = 1;
        sums[other_slot] = 1;
        // A walk notes each slot once at most, and the last slot it sees
        // without a count.
        touched.resize(sums.size() + 1);
        used = 0;
    }

    // Room for slot `slot`, beyond the present ones.
    void grow(std::uint32_t slot) {
        sums.resize(std::max<std::size_t>(std::size_t{slot} + 1, 2 * sums.size()));
        touched.resize(sums.size() + 1);
    }
};

// Walks `tile` from `cursor` to its first sample of a barrier that round
// `round_of` has not numbered (`round_of[barrier]` is `no_slot`, or the
// barrier lies beyond its `rounds` entries), and puts the cycles of the
// samples before it that lie at or after `window_start` (an uncropped
// offset) into `out` and `scratch.kernels`. Every sample before the arrival
// ends by it, the tile's samples being in order, so only the window's start
// cuts one; samples of a window that closes at or before its start thus add
// 0. `codes(sample)` gives a sample's `step_code`; `Codes::every_slot` says
// that `scratch.sums` has a place for every slot, which otherwise grows as
// slots appear. Each sample's cycles are added to its slot without a search
// or a branch, and a slot that they take from 0 is noted, so that the
// kernels are read off and the slots cleared afterwards.
template <typename Tile, typename Codes>
[[gnu::noinline]] RoundOutcome walk_round(const Tile& tile, Codes codes,
                                          const std::uint32_t* round_of, std::size_t rounds,
                                          std::uint32_t origin, std::uint64_t window_start,
                                          RoundCursor& cursor, RoundTile& out,
                                          RoundScratch& scratch) {
    const auto* const samples = tile.samples.data();
    const std::size_t count = tile.samples.size();
    std::uint64_t* sums = scratch.sums.data();
    std::uint32_t* touched = scratch.touched.data();
    std::size_t noted = 0;
    const auto add = [&](std::uint32_t slot, std::uint64_t offset, std::uint64_t end) {
        if constexpr (!Codes::every_slot) {
            if (slot >= scratch.sums.size()) [[unlikely]] {
                scratch.grow(slot);
                sums = scratch.sums.data();
                touched = scratch.touched.data();
            }
        }
        const std::uint64_t from = std::max(offset, window_start);
        const std::uint64_t before = sums[slot];
        const std::uint64_t after = before + (end - std::min(end, from));
        sums[slot] = after;
        touched[noted] = slot;
        noted += ((before == 0) & (after != 0)) ? 1U : 0U;
    };
    std::uint64_t previous_end = cursor.previous_end;
    if (cursor.carried) {
        add(cursor.carried_slot, cursor.carried_offset, previous_end);
    }
    RoundOutcome outcome;
    std::size_t i = cursor.next;
    for (; i < count; ++i) {
        const auto& sample = samples[i];
        const std::uint64_t offset = counter_distance(origin, sample.start_cycle);
        if (offset < previous_end) [[unlikely]] {
            outcome.end = RoundEnd::OutOfOrder;
            return outcome;
        }
        previous_end = offset + duration(sample);
        const std::uint64_t code = codes(sample);
        const std::uint32_t barrier = code_barrier(code);
        if (barrier != no_slot && (barrier >= rounds || round_of[barrier] == no_slot)) {
            outcome.end = RoundEnd::Arrived;
            outcome.barrier = barrier;
            outcome.raw_arrival = offset;
            cursor.carried_offset = offset;
            cursor.carried_slot = code_slot(code);
            break;
        }
        add(code_slot(code), offset, previous_end);
    }
    cursor.previous_end = previous_end;
    cursor.carried = outcome.end == RoundEnd::Arrived;
    cursor.next = cursor.carried ? i + 1 : count;
    cursor.active = cursor.carried;

    out.exchange = sums[exchange_slot] - 1;
    sums[exchange_slot] = 1;
    sums[other_slot] = 1;
    if (scratch.used + noted > scratch.kernels.size()) [[unlikely]] {
        scratch.kernels.resize(std::max(2 * scratch.kernels.size(), scratch.used + noted));
    }
    KernelCycles* const kernels = scratch.kernels.data();
    const std::size_t first = scratch.used;
    std::size_t used = first;
    std::uint64_t kernel_total = 0;
    for (std::size_t k = 0; k < noted; ++k) {
        const std::uint32_t slot = touched[k];
        const std::uint64_t cycles = sums[slot];
        kernels[used++] = KernelCycles{slot - first_kernel_slot, cycles};
        kernel_total += cycles;
        sums[slot] = 0;
    }
    scratch.used = used;
    out.first = static_cast<std::uint32_t>(first);
    out.count = static_cast<std::uint32_t>(used - first);
    out.kernel_total = kernel_total;
    return outcome;
}

}  // namespace quarn_profile::detail
