// The reader for every document: any valid JSON form of the format, and an
// explanation of every fault, with its JSON pointer, line and column. It
// builds a structural index of the whole text first (simdjson's on-demand
// parser), so it needs the text whole; the one-pass reader (plain_reader.hpp)
// takes the plain documents a profiler writes and leaves the rest to it.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "quarn_package/profile.hpp"

namespace quarn_io::detail {

class PaddedText;

// The largest document the readers take: the parser counts positions in 32
// bits.
inline constexpr std::uint64_t largest_document = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::string_view too_large_detail =
    "the document is too large: the reader takes documents under 4 GiB";

// Reads the document that `text` holds, which must be under
// `largest_document`. Throws ProfileReadError for every document the format
// does not allow, as the public readers describe, and std::bad_alloc when
// memory runs out.
quarn_package::profile::CompactProfile read_profile_fully(PaddedText& text);

// The full reader alone, without the fast path, over a copy of `text`: every
// document it accepts gives the same profile as through the public readers,
// and every rejection the same ProfileReadError.
quarn_package::profile::CompactProfile read_profile_fully(std::string_view text);

}  // namespace quarn_io::detail
