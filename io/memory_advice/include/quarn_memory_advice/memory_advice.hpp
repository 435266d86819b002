// Advice to the kernel about large blocks of memory.
//
// Reading a large profile touches fresh memory at several bytes per byte of
// document (its text, the parser's index, the samples), and on many machines,
// virtual ones above all, faulting that memory in one 4 KiB page at a time
// costs more than parsing it. Two kinds of advice help: backing a block with
// transparent huge pages, and faulting a block in with one call before
// writing it. Both are advice only: where the system lacks a call or
// declines it, nothing changes but the speed. Neither allocates, so an
// allocator may call them.
#pragma once

#include <cstddef>

namespace quarn_memory_advice {

// The huge page size the advice aims at (2 MiB on x86-64 and most arm64
// systems).
inline constexpr std::size_t huge_page_size = std::size_t{2} << 20;

// Asks for transparent huge pages on the whole huge pages that lie inside
// [block, block + size); a block that holds none is left alone. A block
// aligned to `huge_page_size` whose size is a multiple of it is covered
// whole.
void advise_huge_pages(void* block, std::size_t size) noexcept;

// Faults in, writable, the whole 4 KiB pages inside [block, block + size) with
// one call, for a block about to be written through; blocks of a few pages
// are left to fault in as they are written, which costs less than the call.
void populate_for_writing(void* block, std::size_t size) noexcept;

}  // namespace quarn_memory_advice
