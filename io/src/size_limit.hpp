// Documents past the full reader's size limit. Its parser counts positions in
// 32 bits, so it takes texts under 4 GiB; the one-pass reader takes texts of
// any size. Past the limit a document is read only when the one-pass reader
// takes it, and these messages say what to do when it does not.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace quarn_io::detail {

// The largest text the full reader takes, in bytes.
inline constexpr std::uint64_t largest_document = std::numeric_limits<std::uint32_t>::max();

// The detail when the full reader is handed a text past its limit.
inline constexpr std::string_view too_large_detail =
    "the document is too large: the full reader takes documents under 4 GiB";

// The detail for a text past the limit read from standard input or a pipe
// (`label` names it): such a text is held whole so that the full reader can
// have it when the one-pass reader gives up, and the way out is a regular
// file, which the one-pass reader reads through a window.
std::string held_text_too_large(std::string_view label);

// The detail for a text past the limit on which the one-pass reader gave up
// at byte `stopped_at` (counted from 0): the fault there, or a form only the
// full reader takes, cannot be explained, and the message says how to make
// the document one the one-pass reader takes. `label` (a path, "the input
// stream", or empty for a text in memory) leads it.
std::string beyond_full_reader(std::string_view label, std::uint64_t stopped_at);

}  // namespace quarn_io::detail
