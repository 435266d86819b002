/*
 * Builds the exchange record of a reached barrier tally, decoding the latest arrival from its key
 * and deriving the spread and tail from the folded offsets.
 */
#include "barrier_tally.hpp"

namespace quarn_profile::detail {

ExchangeBoundary measured_barrier(std::uint32_t epoch, std::uint32_t phase,
                                  const BarrierTally& tally, std::uint32_t last_arriving_tile,
                                  std::uint32_t scheduled) noexcept {
    ExchangeBoundary barrier;
    barrier.epoch = epoch;
    barrier.phase = phase;
    barrier.first_entry = tally.first_entry;
    barrier.last_entry = arrival_offset(tally.arrival_key);
    barrier.last_exit = tally.last_exit;
    barrier.last_arriving_tile = last_arriving_tile;
    // For example, first entry 100, last entry 160 and last exit 190 give a spread of 60 and 30
    // cycles after the last arrival.
    barrier.arrival_spread_cycles = barrier.last_entry - barrier.first_entry;
    barrier.after_last_arrival_cycles = barrier.last_exit - barrier.last_entry;
    // A scheduled length of 0 leaves the field at its default.
    if (scheduled != 0) {
        barrier.scheduled_event_cycles = scheduled;
    }
    return barrier;
}

}  // namespace quarn_profile::detail
