// Where to cut a document so that several threads can read its tiles: a fast
// scan that guesses where tile objects start without parsing anything. The
// guesses need not be right; the reader only uses one it reaches itself at
// the start of a tile (parallel_reader.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "random_access_text.hpp"

namespace quarn_io::detail {

// For each k of 1 to parts - 1, the offset of the first opening brace at or
// after k * size / parts (and after the previous guess) that follows a comma
// and precedes the member name "physical_tile" or "samples", with only
// whitespace between: how every tile object after the first starts.
// Strictly increasing; fewer than parts - 1 offsets when none is found past
// a point (a document with fewer tiles, or none), empty for parts <= 1. Reads
// a few dozen kilobytes per guess in the plain documents a profiler writes.
std::vector<std::uint64_t> guess_tile_starts(const RandomAccessText& text, unsigned parts);

}  // namespace quarn_io::detail
