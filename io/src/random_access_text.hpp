// Text that can be read from any place and by several threads at once: a
// regular file (read with pread) or a text in memory. The parallel reader
// hands each thread a range of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text_source.hpp"

namespace quarn_io::detail {

class RandomAccessText {
  public:
    virtual ~RandomAccessText() = default;

    // The text's length in bytes.
    virtual std::uint64_t size() const noexcept = 0;

    // Copies up to `size` bytes from `offset` to `into` and returns how
    // many: fewer only at the text's end or when the text cannot be read
    // (then `failed()` tells). Safe to call from several threads at once.
    virtual std::size_t read_at(std::uint64_t offset, char* into, std::size_t size) const = 0;

    // True once a read has failed; the text is then read no further.
    virtual bool failed() const noexcept = 0;
};

// The bytes of an open regular file, by its descriptor, which must stay open.
class FileAtOffsets final : public RandomAccessText {
  public:
    FileAtOffsets(int descriptor, std::uint64_t size) noexcept
        : descriptor_(descriptor), size_(size) {}

    std::uint64_t size() const noexcept override { return size_; }
    std::size_t read_at(std::uint64_t offset, char* into, std::size_t size) const override;
    bool failed() const noexcept override;

  private:
    int descriptor_;
    std::uint64_t size_;
    mutable std::atomic<bool> failed_ = false;
};

// A text held in memory, which must outlive it.
class TextInMemory final : public RandomAccessText {
  public:
    explicit TextInMemory(std::string_view text) noexcept : text_(text) {}

    std::uint64_t size() const noexcept override { return text_.size(); }
    std::size_t read_at(std::uint64_t offset, char* into, std::size_t size) const override;
    bool failed() const noexcept override { return false; }

  private:
    std::string_view text_;
};

// The bytes [begin, end) of a random-access text as a TextSource, for the
// one-pass reader's window; `seek` moves to any offset of the text before
// `end`. A failed read ends the range early: the text's `failed()` tells.
class TextRange final : public TextSource {
  public:
    TextRange(const RandomAccessText& text, std::uint64_t begin, std::uint64_t end) noexcept
        : text_(text), at_(begin), end_(end) {}

    std::size_t read(char* into, std::size_t size) override;
    bool seek(std::uint64_t offset) override;

  private:
    const RandomAccessText& text_;
    std::uint64_t at_;
    std::uint64_t end_;
};

}  // namespace quarn_io::detail
