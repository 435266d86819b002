// The buffer the full reader parses: a document followed by the zeroed
// padding that the parser reads past its end.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace quarn_io::detail {

// A document's bytes followed by room for the parser's padding. Left
// uninitialised until written, so that a large document is written once, by
// the read that fills it: callers read straight into `free_space()`.
class PaddedText {
  public:
    // Room for at least `size` more bytes at `free_space()`. Throws
    // std::bad_alloc.
    void make_room(std::size_t size);

    // Where the next bytes go, and how many fit there.
    char* free_space() noexcept { return bytes_.get() + length_; }
    std::size_t free_size() const noexcept {
        return capacity_ - length_ - simdjson::SIMDJSON_PADDING;
    }

    // Counts `written` bytes put at `free_space()` as part of the text.
    void grow(std::size_t written) noexcept { length_ += written; }

    // The text's size, padding excluded.
    std::size_t size() const noexcept { return length_; }

    // Copies `size` bytes to the end of the text.
    void append(const char* data, std::size_t size);

    // The text with its padding zeroed, valid until the text changes.
    simdjson::padded_string_view view();

  private:
    struct Free {
        void operator()(char* bytes) const noexcept { std::free(bytes); }
    };
    using Bytes = std::unique_ptr<char[], Free>;

    static Bytes allocate(std::size_t& capacity);

    Bytes bytes_;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace quarn_io::detail
