// The latest arrival at a barrier and the tile that made it, in one word, so
// that a pass keeps both with a single maximum (see `BarrierTally`).
#pragma once

#include <cstdint>

namespace quarn_profile::detail {

// Visits are numbered below 2^31; arrivals (plus one) fit the 33 bits above.
// The visit is stored inverted, so that of equal arrivals the first visited
// tile wins. A key is never 0, which marks a barrier without samples.
inline constexpr unsigned arrival_visit_bits = 31;
inline constexpr std::uint64_t arrival_visit_mask = (std::uint64_t{1} << arrival_visit_bits) - 1;

// The visit part of the keys of visit `visit`, to be combined with
// `arrival_key`.
constexpr std::uint64_t inverted_visit(std::uint64_t visit) noexcept {
    return arrival_visit_mask - visit;
}

constexpr std::uint64_t arrival_key(std::uint64_t raw_offset, std::uint64_t inverted) noexcept {
    return ((raw_offset + 1) << arrival_visit_bits) | inverted;
}

// The arrival offset and the visit of a non-zero key.
constexpr std::uint64_t arrival_offset(std::uint64_t key) noexcept {
    return (key >> arrival_visit_bits) - 1;
}

constexpr std::uint64_t arrival_visit(std::uint64_t key) noexcept {
    return arrival_visit_mask - (key & arrival_visit_mask);
}

}  // namespace quarn_profile::detail
