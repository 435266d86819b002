#include "critical_path/apportion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace {

using quarn_profile::detail::apportion_any;
using quarn_profile::detail::apportion_few;
using quarn_profile::detail::apportion_two;

__extension__ typedef unsigned __int128 Wide;

// Largest remainder in 128 bits, the cycles left handed out one at a time
// to the largest remainder still unserved, ties to the weight listed first.
std::vector<std::uint64_t> model(std::uint64_t total, const std::vector<std::uint64_t>& weights) {
    Wide sum = 0;
    for (const std::uint64_t weight : weights) {
        sum += weight;
    }
    std::vector<std::uint64_t> parts;
    std::vector<Wide> remainders;
    std::uint64_t left = total;
    for (const std::uint64_t weight : weights) {
        const Wide product = static_cast<Wide>(total) * weight;
        parts.push_back(static_cast<std::uint64_t>(product / sum));
        remainders.push_back(product % sum);
        left -= parts.back();
    }
    std::vector<bool> served(weights.size(), false);
    for (; left > 0; --left) {
        std::size_t best = weights.size();
        for (std::size_t i = 0; i < weights.size(); ++i) {
            if (!served[i] && (best == weights.size() || remainders[i] > remainders[best])) {
                best = i;
            }
        }
        served[best] = true;
        ++parts[best];
    }
    return parts;
}

// Every form of the split on one case: the general one, and the one of its
// length where there is one.
void expect_model(std::uint64_t total, const std::vector<std::uint64_t>& weights) {
    const std::uint64_t sum = std::accumulate(weights.begin(), weights.end(), std::uint64_t{0});
    const std::vector<std::uint64_t> expected = model(total, weights);
    std::vector<std::uint64_t> remainders;
    std::vector<std::uint64_t> parts(weights.size());
    apportion_any(total, weights, sum, parts, remainders);
    EXPECT_EQ(parts, expected) << "total " << total << ", " << weights.size() << " weights";
    std::fill(parts.begin(), parts.end(), 0);
    if (weights.size() == 2) {
        apportion_two(total, weights[0], sum, parts.data(), remainders);
    } else if (weights.size() == 3) {
        apportion_few<3>(total, weights.data(), sum, parts.data(), remainders);
    } else if (weights.size() == 4) {
        apportion_few<4>(total, weights.data(), sum, parts.data(), remainders);
    } else {
        return;
    }
    EXPECT_EQ(parts, expected) << "total " << total << ", weights from " << weights[0];
}

TEST(Apportion, HandMadeSplitsFollowTheLargestRemainder) {
    expect_model(10, {1, 1});          // 5 and 5
    expect_model(7, {1, 1});           // the first of equal remainders takes the cycle
    expect_model(10, {1, 1, 1});       // 4, 3, 3
    expect_model(2, {1, 1, 1, 1});     // the first two
    expect_model(100, {1, 2, 3, 4});   // 10, 20, 30, 40 exactly
    expect_model(0, {5, 9, 2});        // nothing to split
    expect_model(5, {3, 1, 3, 1, 3});  // five weights: the general split
    expect_model(1, {1, 1000000, 1});  // the single cycle to the large weight
}

// Totals and weights of every size, around the point where the shares stop
// being exact in a double (2^52) and where total * sum overflows 64 bits.
TEST(Apportion, RandomSplitsAgreeWithAWideModel) {
    std::mt19937_64 random(20261213);
    const std::uint64_t bounds[] = {4,
                                    1000,
                                    std::uint64_t{1} << 26,
                                    std::uint64_t{1} << 32,
                                    std::uint64_t{1} << 40,
                                    std::uint64_t{1} << 62};
    for (int round = 0; round < 20000; ++round) {
        const std::uint64_t total_bound = bounds[random() % std::size(bounds)];
        const std::uint64_t weight_bound = bounds[random() % std::size(bounds)];
        const std::size_t count = 2 + random() % 4;
        const std::uint64_t total = random() % total_bound;
        std::vector<std::uint64_t> weights;
        for (std::size_t i = 0; i < count; ++i) {
            // At most 2^62 / 5 each, so that their sum stays below 2^64.
            weights.push_back(1 + random() % std::min(weight_bound, bounds[5] / 5));
        }
        expect_model(total, weights);
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
