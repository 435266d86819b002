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
#include <cstdint>

namespace quarn_memory_advice {

// The huge page size the advice aims at (2 MiB on x86-64 and most arm64
// systems), and the ordinary page size.
inline constexpr std::size_t huge_page_size = std::size_t{2} << 20;
inline constexpr std::size_t small_page_size = 4096;

// Asks for transparent huge pages on the whole huge pages that lie inside
// [block, block + size); a block that holds none is left alone. A block
// aligned to `huge_page_size` whose size is a multiple of it is covered
// whole.
void advise_huge_pages(void* block, std::size_t size) noexcept;

// Faults in, writable, the whole small pages inside [block, block + size)
// with one call, for a block about to be written through; a block of four
// whole pages or fewer is left to fault in as it is written, which costs less
// than the call.
void populate_for_writing(void* block, std::size_t size) noexcept;

// End of public API. Implementation details follow.

namespace internal {

// The part of a block made of whole pages; `length` is 0 when it holds none.
struct PageRange {
    void* first = nullptr;
    std::size_t length = 0;
};

// The whole pages of `page` bytes (a power of two) inside [block, block +
// size).
inline PageRange whole_pages(void* block, std::size_t size, std::size_t page) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (begin + page - 1) & ~(std::uintptr_t{page} - 1);
    const std::uintptr_t last = (begin + size) & ~(std::uintptr_t{page} - 1);
    if (last <= first) {
        return {};
    }
    return {reinterpret_cast<void*>(first), static_cast<std::size_t>(last - first)};
}

// The system calls, kept out of line: the callers inline only the arithmetic
// and the test, so that a hot path that gives no advice costs what it did
// before the advice moved here.
void madvise_huge_pages(PageRange range) noexcept;
void madvise_populate_write(PageRange range) noexcept;

}  // namespace internal

inline void advise_huge_pages(void* block, std::size_t size) noexcept {
    const internal::PageRange range = internal::whole_pages(block, size, huge_page_size);
    if (range.length > 0) {
        internal::madvise_huge_pages(range);
    }
}

inline void populate_for_writing(void* block, std::size_t size) noexcept {
    const internal::PageRange range = internal::whole_pages(block, size, small_page_size);
    if (range.length > 4 * small_page_size) {
        internal::madvise_populate_write(range);
    }
}

}  // namespace quarn_memory_advice
