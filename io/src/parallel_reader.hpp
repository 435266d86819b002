// The one-pass reader on several threads. A fast scan guesses where tiles
// start (tile_starts.hpp); one thread reads the document from its start
// while each of the others reads the tiles of one part, from a guessed start
// to the next. When the first thread reaches the first guess at the start of
// a tile, the parts' tiles are exactly what it would have read itself, and it
// takes them and reads on after the tiles array. When it does not, or a part
// gives up, it reads everything itself: the result is always the
// single-threaded one-pass reader's.
#pragma once

#include <cstdint>
#include <optional>

#include "quarn_package/profile.hpp"
#include "random_access_text.hpp"

namespace quarn_io::detail {

// What `read_plain_profile` over the whole of `text` gives, read with up to
// `threads` threads (1 reads on this thread only). std::nullopt as well when
// a read of the text fails. `stopped_at` as for `read_plain_profile`. Throws
// std::bad_alloc only.
std::optional<quarn_package::profile::CompactProfile> read_plain_profile_in_parts(
    const RandomAccessText& text, unsigned threads, std::uint64_t* stopped_at = nullptr);

}  // namespace quarn_io::detail
