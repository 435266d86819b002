#include "quarn_memory_advice/memory_advice.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quarn_memory_advice {

namespace {

// Calls `advise` on the part of [block, block + size) made of whole pages of
// `page` bytes (a power of two), when that part holds more than `at_least`
// pages.
template <typename Advise>
void on_whole_pages(void* block, std::size_t size, std::uintptr_t page, std::uintptr_t at_least,
                    Advise&& advise) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + size) & ~(page - 1);
    if (last > first + at_least * page) {
        advise(reinterpret_cast<void*>(first), static_cast<std::size_t>(last - first));
    }
}

}  // namespace

void advise_huge_pages([[maybe_unused]] void* block, [[maybe_unused]] std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    on_whole_pages(block, size, huge_page_size, 0, [](void* first, std::size_t length) {
        ::madvise(first, length, MADV_HUGEPAGE);
    });
#endif
}

void populate_for_writing([[maybe_unused]] void* block,
                          [[maybe_unused]] std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // Where the kernel lacks the call (before Linux 5.14) it fails and the
    // pages fault in one by one.
    constexpr std::uintptr_t small_page_size = 4096;
    on_whole_pages(block, size, small_page_size, 4, [](void* first, std::size_t length) {
        ::madvise(first, length, MADV_POPULATE_WRITE);
    });
#endif
}

}  // namespace quarn_memory_advice
