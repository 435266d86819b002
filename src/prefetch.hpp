// Prefetching the sample lists of a pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn_profile::detail {

// How far ahead of a pass over a tile's sample list its memory is requested.
// The passes do several cycles of work per sample and read the list much
// slower than the hardware streams it, yet the hardware prefetcher alone left
// them waiting on the list at every mispredicted branch; 3 KiB ahead (256
// compact samples) was the best of the distances measured.
inline constexpr std::size_t prefetch_bytes = 3072;

// Requests the memory `prefetch_bytes` after (`Direction` +1) or before (-1)
// `at`. The address may lie beyond the list: a prefetch never faults, and the
// address is formed as an integer so that no pointer leaves its array.
template <int Direction, typename T>
inline void prefetch_ahead(const T* at) noexcept {
    constexpr std::size_t step = prefetch_bytes - prefetch_bytes % sizeof(T);
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    __builtin_prefetch(
        reinterpret_cast<const void*>(Direction > 0 ? address + step : address - step));
}

// Requests the memory of `at` and of the `count` elements before it, as a
// walk back from `at` reads them. The addresses may lie before the list.
template <typename T>
inline void prefetch_back(const T* at, std::size_t count) noexcept {
    const auto last = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t first = last - count * sizeof(T);
    constexpr std::uintptr_t line = 64;
    for (std::uintptr_t address = first & ~(line - 1); address <= last; address += line) {
        __builtin_prefetch(reinterpret_cast<const void*>(address));
    }
}

}  // namespace quarn_profile::detail
