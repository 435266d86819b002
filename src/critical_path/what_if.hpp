// The release a barrier would have if one kernel took no longer than its
// median on any tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarn_profile/critical_path.hpp"

namespace quarn_profile::detail {

// `cycles[slot * stride]` is the kernel's cycles in the superstep of the
// barrier's tile `slot`, whose row of the arrival table is `arrivals`;
// `late` is the late tile's, the superstep starts at `start` and the barrier
// released at `release`, the latest of the arrivals, and `second_latest` is
// the latest of the other tiles' arrivals (0 without others). The median is
// taken over the tiles with cycles above 0 (`percentile_rank`, 50); each
// tile's arrival comes earlier by what its cycles exceed it, but never
// before `start` (nor moves when it arrived before it). Returns the latest
// of the arrivals so changed: `release` itself when the late tile is not
// above the median. `Cycles` is std::uint32_t or std::uint64_t; `scratch`
// is scratch space.
template <typename Cycles>
std::uint64_t release_at_median(std::span<const Cycles> cycles, std::size_t stride,
                                std::span<const TileArrival> arrivals, std::uint64_t late,
                                std::uint64_t start, std::uint64_t release,
                                std::uint64_t second_latest, std::vector<Cycles>& scratch);

}  // namespace quarn_profile::detail
