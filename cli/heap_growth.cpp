// The heap grown in large steps.
//
// Threads that read parts of one profile each allocate their tiles' blocks as
// they go, and each time the heap grows, the growing thread takes the
// process's address-space lock for writing: it waits while another thread is
// faulting in a block it is about to fill, and that thread waits in turn.
// With the C library's default slack of 128 KiB the heap grew every few tiles
// and two threads read a profile only about 1.5 times as fast as one. Growing
// it by 64 MiB at a time makes the waits rare; the slack is address space,
// not memory, until it is written. Blocks up to 32 MiB come from the heap
// rather than from a mapping of their own (one more lock taken per tile), as
// they would once the C library's own threshold had adapted. A setting given
// in the environment (MALLOC_TOP_PAD_, MALLOC_MMAP_THRESHOLD_) is kept.
#include <algorithm>
#include <cstddef>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/resource.h>
#endif

namespace {

#if defined(__GLIBC__)
// Under a limit on address space the slack would count against it, so it
// takes at most a sixteenth of the limit there.
std::size_t at_most_a_share_of_the_limit(std::size_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return std::min<std::size_t>(wanted, limit.rlim_cur / 16);
    }
    return wanted;
}

const bool heap_grows_in_large_steps = [] {
    if (std::getenv("MALLOC_TOP_PAD_") == nullptr) {
        mallopt(M_TOP_PAD, static_cast<int>(at_most_a_share_of_the_limit(std::size_t{64} << 20)));
    }
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {
        mallopt(M_MMAP_THRESHOLD,
                static_cast<int>(at_most_a_share_of_the_limit(std::size_t{32} << 20)));
    }
    return true;
}();
#endif

}  // namespace
