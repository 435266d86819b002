// The reader's fast path: one forward pass over the text, building the compact
// profile as it goes, with no index of the document. It takes only documents
// in the plain forms a profiler writes: strings of printable ASCII without
// escapes, samples as arrays or as objects whose `step` is an index. For any
// other text, whether wrong or merely unusual, it gives up and the full
// reader (full_reader.hpp), which explains every fault, reads the document
// instead.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "quarn_package/profile.hpp"
#include "text_source.hpp"

namespace quarn_io::detail {

// The profile of `text` when `text` is a valid profile document in the plain
// forms; std::nullopt otherwise, also for every document the full reader
// rejects. What it returns equals what the full reader returns for the same
// text. Texts of any size are read: offsets are counted in 64 bits. When it
// gives up and `stopped_at` is given, `*stopped_at` is the offset in bytes
// of the value (or byte) it could not take, which the full reader explains
// and which is all there is to say past the full reader's limit. Throws
// std::bad_alloc only.
std::optional<quarn_package::profile::CompactProfile> read_plain_profile(
    std::string_view text, std::uint64_t* stopped_at = nullptr);

// The same for the text that `file` holds from its current position to its
// end, read piece by piece: memory holds the profile and a window of about a
// megabyte, never the whole text. A read error also gives std::nullopt, for
// the full reader to report.
std::optional<quarn_package::profile::CompactProfile> read_plain_profile(
    std::FILE* file, std::uint64_t* stopped_at = nullptr);

// The same for the text `source` hands over from here to its end, through
// the same window. A ProfileReadError thrown by the source passes through.
std::optional<quarn_package::profile::CompactProfile> read_plain_profile(
    TextSource& source, std::uint64_t* stopped_at = nullptr);

}  // namespace quarn_io::detail
