// The reader's fast path: one forward pass over the text, building the compact
// profile as it goes, with no index of the document. It takes only documents
// in the plain forms a profiler writes: strings of printable ASCII without
// escapes, samples as arrays or as objects whose `step` is an index. For any
// other text, whether wrong or merely unusual, it gives up and the full
// reader (full_reader.hpp), which explains every fault, reads the document
// instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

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

// Tiles read apart from the rest of the document, for the parallel reader.
struct TileRun {
    // In document order.
    std::vector<quarn_package::profile::CompactTile> tiles;
    // The largest step index their samples name, to be checked against the
    // steps table; absent when they name none.
    std::optional<std::uint32_t> largest_step_index;
    // The offset in the text just after the run: of the next tile's opening
    // brace, or of the tiles array's closing bracket for the run that ends it.
    std::uint64_t end = 0;
};

// Reads, from `source`, whose first byte is byte `begin` of the text, tiles
// separated by commas: up to the end of the source, right after a comma and
// whitespace, or, when `ends_array`, up to the tiles array's closing bracket
// (not consumed). std::nullopt when the source holds anything else, or once
// `stop` is set (checked between tiles). Read from the start of a tile, the
// tiles are exactly those the one-pass reader reads there.
std::optional<TileRun> read_plain_tile_run(TextSource& source, std::uint64_t begin, bool ends_array,
                                           const std::atomic<bool>& stop);

// Where the one-pass reader meets the second and every later tile of the
// tiles array, to be handed the rest of the array read elsewhere.
class TileSplice {
  public:
    virtual ~TileSplice() = default;

    // Called with the offset of the tile's opening brace (or of whatever
    // stands there). Either std::nullopt, and the reader reads on, or every
    // tile from there to the end of the array, read from that offset by
    // `read_plain_tile_run`; the reader then resumes at the run's `end`.
    virtual std::optional<TileRun> at_tile(std::uint64_t offset) = 0;
};

// `read_plain_profile(source, stopped_at)` for a source that can `seek`,
// taking tiles from `splice` where it offers them: the same result.
std::optional<quarn_package::profile::CompactProfile> read_plain_profile(
    TextSource& source, TileSplice& splice, std::uint64_t* stopped_at = nullptr);

}  // namespace quarn_io::detail
