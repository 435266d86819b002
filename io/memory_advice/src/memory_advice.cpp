#include "quarn_memory_advice/memory_advice.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quarn_memory_advice::internal {

void madvise_huge_pages([[maybe_unused]] PageRange range) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    ::madvise(range.first, range.length, MADV_HUGEPAGE);
#endif
}

void madvise_populate_write([[maybe_unused]] PageRange range) noexcept {
    // Where the kernel lacks the call (before Linux 5.14) it fails and the
    // pages fault in one by one as they are written.
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    ::madvise(range.first, range.length, MADV_POPULATE_WRITE);
#endif
}

}  // namespace quarn_memory_advice::internal
