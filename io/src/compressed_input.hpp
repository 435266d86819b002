// Compressed profile documents: which compression a document uses, told by
// its first bytes, and its decompressed text handed over piece by piece.
// Everything after that, the full reader's size limit included, concerns the
// decompressed text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "text_source.hpp"

namespace quarn_io::detail {

enum class Compression { none, gzip, zstd };

// How many first bytes `compression_of` needs to decide.
inline constexpr std::size_t magic_size = 4;

// The compression whose magic bytes `first_bytes` starts with (gzip 1f 8b,
// zstd 28 b5 2f fd); Compression::none for any other start, shorter ones
// included. No JSON text starts with either.
Compression compression_of(std::string_view first_bytes) noexcept;

// Where compressed bytes come from, in pieces.
class CompressedInput {
  public:
    virtual ~CompressedInput() = default;

    // The next piece of the input, valid until the next call; empty once the
    // input has ended. Throws ProfileReadError when the input cannot be read.
    virtual std::string_view next() = 0;
};

// How messages name the input: `label` ("run.json.gz", "the input stream",
// or empty for a document in memory) comes first, `noun` ("file", "input")
// says what is truncated.
struct InputName {
    std::string label;
    std::string noun;
};

// The decompressed text of `input` (which must outlive the source), read as
// the source is read. Its `read` throws ProfileReadError for a stream that
// is corrupt ("the gzip stream is corrupt: <the library's reason>") or ends
// early ("the zstd stream ends early: the file is truncated"); the text may
// be of any size. A gzip input may hold several members and a zstd input
// several frames: their texts follow one another.
std::unique_ptr<TextSource> decompressed_text(Compression compression, CompressedInput& input,
                                              const InputName& name);

// The detail of a ProfileReadError about the input called `name`: the label,
// when there is one, then `what`.
std::string input_fault(const InputName& name, std::string_view what);

}  // namespace quarn_io::detail

namespace quarn_io::detail {

// The two decoders behind `decompressed_text`, one file each.
std::unique_ptr<TextSource> gzip_text(CompressedInput& input, const InputName& name);
std::unique_ptr<TextSource> zstd_text(CompressedInput& input, const InputName& name);

}  // namespace quarn_io::detail
