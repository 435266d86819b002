// The reader for every document: any valid JSON form of the format, and an
// explanation of every fault, with its JSON pointer, line and column. It
// builds a structural index of the whole text first (simdjson's on-demand
// parser), so it needs the text whole; the one-pass reader (plain_reader.hpp)
// takes the plain documents a profiler writes and leaves the rest to it.
#pragma once

#include <string_view>

#include "quarn_package/profile.hpp"
#include "size_limit.hpp"

namespace quarn_io::detail {

class PaddedText;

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
