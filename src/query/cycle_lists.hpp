// The cycle counts of many groups, each listed as its samples come, for
// queries with too many groups for a multiset each.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "running_stats.hpp"

namespace quarn_profile::detail::query_pass {

// Lists of cycle counts, numbered from 0.
//
// A list keeps its values in two bytes each, as their distance from a base
// taken from its first value (32767 below it, or 0, and at most
// 2^32 - 2^16), so that a group's values, which cluster, mostly fit; the
// others are kept whole, apart. Its newest narrow values wait in a staging
// line of 64 bytes and go to the list's chunks 32 at a time, as a whole
// cache line.
//
// Why: a pass over the samples adds to thousands of lists in turn. Had each
// value gone straight to its list's end, every value would touch a page of
// its own list, and thousands of pages outrun the address translation
// caches; the staging lines lie together, in a few dozen pages, and a chunk
// is written a line at a time, without its old contents read first. Two
// bytes a value halve what goes to memory and comes back.
//
// Chunks grow from `first_chunk` values to `last_chunk`, so a list holds at
// most `last_chunk` unused slots and a small one few, and are cut from slabs
// that are only ever released all together.
class CycleLists {
  public:
    static constexpr std::size_t line_values = 32;
    static constexpr std::size_t first_chunk = 64;
    static constexpr std::size_t last_chunk = 1024;

    // Grows to `lists` lists; new ones are empty.
    void resize(std::size_t lists);
    std::size_t lists() const noexcept { return heads_.size(); }

    void add(std::uint32_t list, std::uint32_t value) {
        Head& head = heads_[list];
        if (head.staged == unset) [[unlikely]] {
            // Capped so that no entry reaches past 2^32 - 1: a value below
            // the base then lies 2^16 or more away, and is kept whole.
            head.base = std::min(value - std::min(value, base_below), highest_base);
            head.staged = 0;
        }
        const std::uint32_t entry = value - head.base;
        if (entry >= wide_entry) [[unlikely]] {
            add_wide(list, value);
            return;
        }
        staging_[list].values[head.staged] = static_cast<std::uint16_t>(entry);
        if (++head.staged == line_values) [[unlikely]] {
            flush(list);
        }
    }

    // Where `pieces` lays out a list's pieces; reused between calls.
    struct PieceSpace {
        std::vector<std::span<const std::uint16_t>> narrow;
        std::span<const std::uint32_t> wide;
    };
    // The values of list `list`: the narrow pieces (their entries plus the
    // base) in the order they were added, and the wide values. Valid until
    // the lists or `space` change.
    CyclePieces pieces(std::uint32_t list, PieceSpace& space) const;

  private:
    static constexpr std::uint32_t unset = 0xffff'ffffU;
    static constexpr std::uint32_t base_below = 32767;
    // Entries from here on do not fit in two bytes.
    static constexpr std::uint32_t wide_entry = 0x1'0000U;
    static constexpr std::uint32_t highest_base = 0xffff'ffffU - (wide_entry - 1);

    struct alignas(64) Line {
        std::array<std::uint16_t, line_values> values;
    };
    static_assert(sizeof(Line) == 64);
    // Per list: its base, and the values waiting in its staging line
    // (`unset` before the first value).
    struct Head {
        std::uint32_t staged = unset;
        std::uint32_t base = 0;
    };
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
    void add_wide(std::uint32_t list, std::uint32_t value);
    // A new chunk of `lines` lines, cut from the current slab.
    Line* cut(std::size_t lines);

    std::vector<Line> staging_;
    std::vector<Head> heads_;
    std::vector<ListEnd> ends_;
    std::vector<Chunk> chunks_;
    std::vector<std::vector<std::uint32_t>> wide_;  // by list
    std::vector<std::unique_ptr<Line[]>> slabs_;
    Line* slab_next_ = nullptr;
    std::size_t slab_left_ = 0;  // lines
};

}  // namespace quarn_profile::detail::query_pass
