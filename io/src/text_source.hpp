// Text handed over piece by piece, so that the one-pass reader can read a
// document it never holds whole: the bytes of a file, or the decompressed
// text of a compressed document.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn_io::detail {

class TextSource {
  public:
    virtual ~TextSource() = default;

    // Copies up to `size` next bytes of the text to `into` and returns how
    // many, 0 only once the text has ended. Throws ProfileReadError when the
    // text cannot be had (an input that fails, a corrupt or truncated stream,
    // a text of 4 GiB or more); the one-pass reader lets it through to its
    // caller.
    virtual std::size_t read(char* into, std::size_t size) = 0;

    // Moves to byte `offset` of the text, so that the next `read` starts
    // there; false, and nothing moves, for a source that cannot (text
    // handed over as it is decompressed).
    virtual bool seek(std::uint64_t offset) {
        static_cast<void>(offset);
        return false;
    }
};

}  // namespace quarn_io::detail
