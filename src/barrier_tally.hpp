// A barrier's samples folded into the figures its record is made of, and the
// record made from them. The barrier pass of the exchange analyses and the
// phase walk fold barrier samples each in their own pass; building the record
// here keeps the barriers they report equal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "barrier_arrival.hpp"
#include "quarn_profile/exchange.hpp"

namespace quarn_profile::detail {

// The samples of one barrier folded so far. Offsets are cycles since the
// cycle origin, uncropped.
struct BarrierTally {
    std::uint64_t first_entry = std::numeric_limits<std::uint64_t>::max();
    // The latest arrival and its visit (see `arrival_key`); 0 until a sample
    // has been added.
    std::uint64_t arrival_key = 0;
    std::uint64_t last_exit = 0;

    // Adds a sample of the visit `inverted` names (see `inverted_visit`)
    // that lies from `raw_offset` to `raw_end`. True when it is the latest
    // arrival so far; of equal arrivals, the first visited stays the latest.
    // Always inlined: the passes call it for every barrier sample.
    [[gnu::always_inline]] bool add(std::uint64_t raw_offset, std::uint64_t raw_end,
                                    std::uint64_t inverted) noexcept {
        first_entry = std::min(first_entry, raw_offset);
        const std::uint64_t arrival = detail::arrival_key(raw_offset, inverted);
        const bool later = arrival > arrival_key;
        arrival_key = later ? arrival : arrival_key;
        last_exit = std::max(last_exit, raw_end);
        return later;
    }

    // Adds the samples of `other`, a tally of the same barrier.
    void merge(const BarrierTally& other) noexcept {
        first_entry = std::min(first_entry, other.first_entry);
        arrival_key = std::max(arrival_key, other.arrival_key);
        last_exit = std::max(last_exit, other.last_exit);
    }

    // Whether some sample has been added.
    bool reached() const noexcept { return arrival_key != 0; }

    // The visit of the latest arrival; only once `reached`.
    std::uint64_t latest_visit() const noexcept { return arrival_visit(arrival_key); }
};

// The record of barrier (`epoch`, `phase`) from its `tally`, which must have
// been reached: `last_arriving_tile` is the physical tile of the tally's
// latest visit, `scheduled` the largest scheduled length among the samples
// (0 when every one carried 0). Offsets stay uncropped.
ExchangeBoundary measured_barrier(std::uint32_t epoch, std::uint32_t phase,
                                  const BarrierTally& tally, std::uint32_t last_arriving_tile,
                                  std::uint32_t scheduled) noexcept;

// The same, with the last arriving tile looked up in `profile`, the profile
// the tally's visits number the tiles of.
template <typename Profile>
ExchangeBoundary measured_barrier(const Profile& profile, std::uint32_t epoch, std::uint32_t phase,
                                  const BarrierTally& tally, std::uint32_t scheduled) noexcept {
    const auto visit = static_cast<std::size_t>(tally.latest_visit());
    return measured_barrier(epoch, phase, tally, profile.tiles[visit].physical_tile, scheduled);
}

}  // namespace quarn_profile::detail
