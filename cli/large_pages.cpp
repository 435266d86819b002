// Large blocks on transparent huge pages.
//
// Reading a large profile touches fresh memory at several bytes per byte of
// document, and on many machines faulting that memory in page by page costs
// more than parsing it. The tool asks for huge pages on every block of
// several megabytes (see memory_advice.hpp); where the kernel declines or
// lacks them, nothing changes.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "quarn_memory_advice/memory_advice.hpp"

namespace {

constexpr std::size_t large_block = 4 * quarn_memory_advice::huge_page_size;

void* allocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    if (size >= large_block) {
        quarn_memory_advice::advise_huge_pages(block, size);
    }
    return block;
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
