#include "cycle_lists.hpp"

#include <algorithm>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarn_profile::detail::query_pass {

namespace {

// The lines of a list's chunk number `index`.
std::size_t chunk_lines(std::size_t index) noexcept {
    constexpr std::size_t doublings = 4;
    static_assert(CycleLists::first_chunk << doublings == CycleLists::last_chunk);
    const std::size_t values =
        index >= doublings ? CycleLists::last_chunk : CycleLists::first_chunk << index;
    return values / CycleLists::line_values;
}

// Lines of a slab: 256 KiB, of which a chunk cut at the end wastes at most
// one last chunk's 2 KiB.
constexpr std::size_t slab_lines = 4096;

}  // namespace

void CycleLists::resize(std::size_t lists) {
    staging_.resize(lists);
    heads_.resize(lists);
    ends_.resize(lists);
    wide_.resize(lists);
}

CycleLists::Line* CycleLists::cut(std::size_t lines) {
    if (slab_left_ < lines) {
        // Left uninitialised: only the lines written are ever read.
        slabs_.push_back(std::make_unique_for_overwrite<Line[]>(slab_lines));
        slab_next_ = slabs_.back().get();
        slab_left_ = slab_lines;
    }
    Line* const chunk = slab_next_;
    slab_next_ += lines;
    slab_left_ -= lines;
    return chunk;
}

void CycleLists::flush(std::uint32_t list) {
    ListEnd& end = ends_[list];
    if (end.next == end.limit) {
        const std::size_t lines = chunk_lines(end.chunks);
        Line* const first = cut(lines);
        const auto number = static_cast<std::uint32_t>(chunks_.size());
        chunks_.push_back(Chunk{first, static_cast<std::uint32_t>(lines), no_chunk});
        if (end.last_chunk == no_chunk) {
            end.first_chunk = number;
        } else {
            chunks_[end.last_chunk].next = number;
        }
        end.last_chunk = number;
        ++end.chunks;
        end.next = first;
        end.limit = first + lines;
    }
    const Line& staged = staging_[list];
#if defined(__SSE2__)
    // Streamed past the caches: the line is read again only when the pass
    // is over, and a store that fills a whole line needs nothing from memory.
    const auto* from = reinterpret_cast<const __m128i*>(staged.values.data());
    auto* to = reinterpret_cast<__m128i*>(end.next->values.data());
    for (std::size_t part = 0; part < sizeof(Line) / sizeof(__m128i); ++part) {
        _mm_stream_si128(to + part, _mm_load_si128(from + part));
    }
#else
    *end.next = staged;
#endif
    ++end.next;
    heads_[list].staged = 0;
}

void CycleLists::add_wide(std::uint32_t list, std::uint32_t value) {
    wide_[list].push_back(value);
}

CyclePieces CycleLists::pieces(std::uint32_t list, PieceSpace& space) const {
#if defined(__SSE2__)
    // Orders the streamed stores before the loads of whoever reads the
    // pieces.
    _mm_sfence();
#endif
    std::vector<std::span<const std::uint16_t>>& narrow = space.narrow;
    narrow.clear();
    const ListEnd& end = ends_[list];
    for (std::uint32_t number = end.first_chunk; number != no_chunk;
         number = chunks_[number].next) {
        const Chunk& chunk = chunks_[number];
        const Line* const last = number == end.last_chunk ? end.next : chunk.first + chunk.lines;
        narrow.emplace_back(chunk.first->values.data(),
                            static_cast<std::size_t>(last - chunk.first) * line_values);
    }
    const Head& head = heads_[list];
    if (head.staged != unset && head.staged != 0) {
        narrow.emplace_back(staging_[list].values.data(), head.staged);
    }
    space.wide = wide_[list];
    return CyclePieces{narrow, head.base,
                       std::span<const std::span<const std::uint32_t>>(&space.wide, 1)};
}

}  // namespace quarn_profile::detail::query_pass
