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
    std::size_t weighted = 0;
    std::size_t only = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        sum += weights[i];
        weighted += weights[i] > 0 ? 1U : 0U;
        only = weights[i] > 0 ? i : only;
    }
    // Most waits lie on one category: no division.
    if (weighted == 1) {
        shares[only] += total;
        return;
    }
    remainders.resize(weights.size());
    std::uint64_t left = total;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        std::uint64_t part = 0;
        std::uint64_t narrow = 0;
        if (weights[i] == 0) {
            remainders[i] = 0;
            continue;
        }
        if (!__builtin_mul_overflow(total, weights[i], &narrow)) {
            // The common case, in 64 bits: a fraction of the cost of 128.
            part = narrow / sum;
            remainders[i] = narrow % sum;
        } else {
            const Wide product = static_cast<Wide>(total) * weights[i];
            // Each part is at most `total`, so the quotient fits.
            part = static_cast<std::uint64_t>(product / sum);
            remainders[i] = static_cast<std::uint64_t>(product % sum);
        }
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
