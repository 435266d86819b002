// The generators' source of randomness.
#pragma once

#include <cstdint>

namespace quarn_synth::detail {

// A small generator with a fixed algorithm (SplitMix64), so that a seed means
// the same profile everywhere; the standard distributions differ between
// standard libraries and are not used.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() noexcept {
        state_ += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // A value in [0, bound); 0 when `bound` is 0. The modulo bias is far
    // below anything a synthetic profile could show.
    std::uint32_t below(std::uint32_t bound) noexcept {
        return bound == 0 ? 0 : static_cast<std::uint32_t>(next() % bound);
    }

    std::uint32_t between(std::uint32_t low, std::uint32_t high) noexcept {
        return low + below(high - low + 1);
    }

  private:
    std::uint64_t state_;
};

}  // namespace quarn_synth::detail
