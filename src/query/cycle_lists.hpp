// The cycle counts of many groups, each listed as its samples come, for
// queries with too many groups for a multiset each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quarn_profile::detail::query_pass {

// Lists of cycle counts, numbered from 0. A list's newest values wait in a
// staging line of 64 bytes, and go to the list's chunks sixteen at a time,
// as a whole cache line.
//
// Why: a pass over the samples adds to thousands of lists in turn. Had each
// value gone straight to its list's end, every value would touch a page of
// its own list, and thousands of pages outrun the address translation
// caches; the staging lines lie together, in a few dozen pages, and a chunk
// is written a line at a time, without its old contents read first.
//
// Chunks grow from `first_chunk` values to `last_chunk`, so a list holds at
// most `last_chunk` unused slots and a small one few, and are cut from slabs
// that are only ever released all together. Four bytes a value.
class CycleLists {
  public:
    static constexpr std::size_t line_values = 16;
    static constexpr std::size_t first_chunk = 64;
    static constexpr std::size_t last_chunk = 2048;

    // Grows to `lists` lists; new ones are empty.
    void resize(std::size_t lists);
    std::size_t lists() const noexcept { return staged_.size(); }

    void add(std::uint32_t list, std::uint32_t value) noexcept {
        std::uint32_t& staged = staged_[list];
        staging_[list].values[staged] = value;
        if (++staged == line_values) [[unlikely]] {
            flush(list);
        }
    }

    // The values of list `list` in the order they were added, as a few
    // dozen consecutive pieces at most; valid until the lists change.
    std::vector<std::span<const std::uint32_t>> pieces(std::uint32_t list) const;

  private:
    struct alignas(64) Line {
        std::array<std::uint32_t, line_values> values;
    };
    static_assert(sizeof(Line) == 64);
    // A chunk of a list: `lines` lines from `first`, and the list's next
    // chunk (`no_chunk` for its last).
    struct Chunk {
        Line* first = nullptr;
        std::uint32_t lines = 0;
        std::uint32_t next = 0;
    };
    static constexpr std::uint32_t no_chunk = 0xffff'ffffU;
    // Where a list's last chunk takes its next line and where it ends; its
    // first and last chunk, and how many it has.
    struct ListEnd {
        Line* next = nullptr;
        Line* limit = nullptr;
        std::uint32_t first_chunk = no_chunk;
        std::uint32_t last_chunk = no_chunk;
        std::uint32_t chunks = 0;
    };
    // Moves list `list`'s full staging line to its chunks.
    void flush(std::uint32_t list);
    // A new chunk of `lines` lines, cut from the current slab.
    Line* cut(std::size_t lines);

    std::vector<Line> staging_;
    std::vector<std::uint32_t> staged_;  // values waiting in each staging line
    std::vector<ListEnd> ends_;
    std::vector<Chunk> chunks_;
    std::vector<std::unique_ptr<Line[]>> slabs_;
    Line* slab_next_ = nullptr;
    std::size_t slab_left_ = 0;  // lines
};

}  // namespace quarn_profile::detail::query_pass
