#include "critical_path/apportion.hpp"

#include <cstddef>

namespace quarn_profile::detail {

namespace {

// total * weight can reach 2^96.
__extension__ typedef unsigned __int128 Wide;

}  // namespace

void add_apportioned(std::uint64_t total, std::span<const std::uint64_t> weights,
                     std::span<std::uint64_t> shares, std::vector<std::uint64_t>& remainders) {
    std::uint64_t sum = 0;
    for (const std::uint64_t weight : weights) {
        sum += weight;
    }
    remainders.resize(weights.size());
    std::uint64_t left = total;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const Wide product = static_cast<Wide>(total) * weights[i];
        // Each part is at most `total`, so the quotient fits.
        const auto part = static_cast<std::uint64_t>(product / sum);
        remainders[i] = static_cast<std::uint64_t>(product % sum);
        shares[i] += part;
        left -= part;
    }
    // The remainders add up to `left` * `sum`, each below `sum`: more than
    // `left` of them are above 0, so a taken one, set to 0 below, is never
    // chosen again. `left` is below the number of weights: a short selection
    // is enough.
    for (; left > 0; --left) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < remainders.size(); ++i) {
            if (remainders[i] > remainders[best]) {
                best = i;
            }
        }
        shares[best] += 1;
        remainders[best] = 0;
    }
}

}  // namespace quarn_profile::detail
