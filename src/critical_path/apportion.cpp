#include "critical_path/apportion.hpp"

namespace quarn_profile::detail {

namespace {

// total * weight can reach 2^96.
__extension__ typedef unsigned __int128 Wide;

// Below this, a product converts to double exactly, and a quotient of at
// most `total` estimated through the sum's reciprocal is off by at most one.
constexpr std::uint64_t exact_in_double = std::uint64_t{1} << 52;

}  // namespace

void apportion_any(std::uint64_t total, std::span<const std::uint64_t> weights, std::uint64_t sum,
                   std::span<std::uint64_t> parts, std::vector<std::uint64_t>& remainders) {
    const std::size_t count = weights.size();
    if (count > remainders.size()) {
        remainders.resize(count);
    }
    std::uint64_t left = total;
    std::uint64_t bound = 0;
    if (!__builtin_mul_overflow(total, sum, &bound) && bound < exact_in_double) {
        // Every product total * weight is at most total * sum. A division
        // per weight cost more than the rest of the split: one reciprocal
        // instead, each quotient set right by its remainder. The
        // conversions are signed (every value lies below 2^52): x86-64
        // converts signed integers in one instruction, unsigned in several.
        const auto divisor = static_cast<std::int64_t>(sum);
        const double inverse = 1.0 / static_cast<double>(divisor);
        for (std::size_t i = 0; i < count; ++i) {
            const auto product = static_cast<std::int64_t>(total * weights[i]);
            auto part = static_cast<std::int64_t>(static_cast<double>(product) * inverse);
            // Off by one either way as often as not: set right without a
            // branch that would guess wrong as often.
            std::int64_t remainder = product - part * divisor;
            const std::int64_t low = remainder < 0 ? 1 : 0;
            const std::int64_t high = remainder >= divisor ? 1 : 0;
            part += high - low;
            remainder += (low - high) * divisor;
            remainders[i] = static_cast<std::uint64_t>(remainder);
            parts[i] = static_cast<std::uint64_t>(part);
            left -= static_cast<std::uint64_t>(part);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const Wide product = static_cast<Wide>(total) * weights[i];
            // Each part is at most `total`, so the quotient fits.
            const auto part = static_cast<std::uint64_t>(product / sum);
            remainders[i] = static_cast<std::uint64_t>(product % sum);
            parts[i] = part;
            left -= part;
        }
    }
    // The remainders add up to `left` * `sum`, each below `sum`: more than
    // `left` of them are above 0, and the cycles left go to the first
    // `left` weights in the order of remainders, largest first, ties to the
    // weight listed first. Each weight's place in that order is counted
    // without a branch, which a selection loop guessed wrong about as often
    // as not; `left` is below the number of weights.
    if (left == 0) {
        return;
    }
    const std::uint64_t* const remainder = remainders.data();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t own = remainder[i];
        std::uint64_t place = 0;
        for (std::size_t j = 0; j < i; ++j) {
            place += remainder[j] >= own ? 1U : 0U;
        }
        for (std::size_t j = i + 1; j < count; ++j) {
            place += remainder[j] > own ? 1U : 0U;
        }
        parts[i] += place < left ? 1U : 0U;
    }
}

}  // namespace quarn_profile::detail
