#include "quarn_profile/rank_test.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace quarn_profile {

namespace {

// P(U >= u) for sets of sizes m and n without ties: the coefficients of the
// Gaussian binomial [m + n choose m] in q count the orderings with U = k.
double exact_upper_tail(std::uint64_t u, std::size_t m, std::size_t n) {
    const std::size_t top = m * n;
    std::vector<long double> counts(top + 1, 0.0L);
    counts[0] = 1.0L;
    // Multiply by (1 - q^(n+i)) / (1 - q^i) for i = 1..m; each division by
    // (1 - q^i) is a running sum with stride i.
    for (std::size_t i = 1; i <= m; ++i) {
        for (std::size_t k = top; k >= n + i && k <= top; --k) {
            counts[k] -= counts[k - (n + i)];
        }
        for (std::size_t k = i; k <= top; ++k) {
            counts[k] += counts[k - i];
        }
    }
    long double total = 0.0L;
    long double tail = 0.0L;
    for (std::size_t k = 0; k <= top; ++k) {
        total += counts[k];
        if (k >= u) {
            tail += counts[k];
        }
    }
    return static_cast<double>(tail / total);
}

double normal_upper_tail(double z) {
    return 0.5 * std::erfc(z / std::sqrt(2.0));
}

// Every run of equal values, in ascending order of value, as
// `take(first, last, in_base)`: the run holds ranks first + 1 to last (1
// based) and `in_base` of its values come from the base. Counts the values
// when they span a range no wider than twice their number, which takes two
// passes and no sort; sorts them otherwise. Both give the same runs in the
// same order, so that the sums over them come out bit for bit the same.
template <class Value, class Take>
void ascending_runs(std::span<const Value> base, std::span<const Value> candidate, Take take) {
    const std::size_t total = base.size() + candidate.size();
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t high = 0;
    for (const auto set : {base, candidate}) {
        for (const auto value : set) {
            low = std::min<std::uint64_t>(low, value);
            high = std::max<std::uint64_t>(high, value);
        }
    }
    if (high - low < 2 * std::uint64_t{total} &&
        total < std::numeric_limits<std::uint32_t>::max()) {
        // Per value, its count in the base and in both sets.
        const auto width = static_cast<std::size_t>(high - low) + 1;
        std::vector<std::uint32_t> in_base(width, 0);
        std::vector<std::uint32_t> in_all(width, 0);
        for (const auto value : base) {
            ++in_base[static_cast<std::size_t>(value - low)];
            ++in_all[static_cast<std::size_t>(value - low)];
        }
        for (const auto value : candidate) {
            ++in_all[static_cast<std::size_t>(value - low)];
        }
        std::size_t first = 0;
        for (std::size_t i = 0; i < width; ++i) {
            if (in_all[i] != 0) {
                take(first, first + in_all[i], std::size_t{in_base[i]});
                first += in_all[i];
            }
        }
        return;
    }
    std::vector<std::pair<Value, bool>> all;
    all.reserve(total);
    for (const auto value : base) {
        all.emplace_back(value, true);
    }
    for (const auto value : candidate) {
        all.emplace_back(value, false);
    }
    std::sort(all.begin(), all.end());
    for (std::size_t first = 0; first < all.size();) {
        std::size_t last = first;
        std::size_t from_base = 0;
        while (last < all.size() && all[last].first == all[first].first) {
            from_base += all[last].second ? 1U : 0U;
            ++last;
        }
        take(first, last, from_base);
        first = last;
    }
}

template <class Value>
RankTest rank_test(std::span<const Value> base, std::span<const Value> candidate) {
    RankTest result;
    const std::size_t n_base = base.size();
    const std::size_t n_candidate = candidate.size();
    if (n_base == 0 || n_candidate == 0) {
        return result;
    }
    // Each run of equal values shares the mean of its ranks.
    const auto n = static_cast<double>(n_base + n_candidate);
    double base_rank_sum = 0.0;
    double tie_term = 0.0;
    bool ties = false;
    ascending_runs(base, candidate, [&](std::size_t first, std::size_t last, std::size_t in_base) {
        const auto run = static_cast<double>(last - first);
        const double mean_rank = (static_cast<double>(first + 1) + static_cast<double>(last)) / 2.0;
        base_rank_sum += mean_rank * static_cast<double>(in_base);
        tie_term += run * run * run - run;
        ties = ties || last - first > 1;
    });
    const auto nb = static_cast<double>(n_base);
    const auto nc = static_cast<double>(n_candidate);
    result.u = base_rank_sum - nb * (nb + 1.0) / 2.0;
    const double farther = std::max(result.u, nb * nc - result.u);
    double p = 0.0;
    if (!ties && std::min(n_base, n_candidate) <= exact_limit) {
        result.exact = true;
        p = 2.0 * exact_upper_tail(static_cast<std::uint64_t>(farther),
                                   std::min(n_base, n_candidate), std::max(n_base, n_candidate));
    } else {
        const double spread = std::sqrt(nb * nc / 12.0 * ((n + 1.0) - tie_term / (n * (n - 1.0))));
        const double distance = farther - nb * nc / 2.0 - 0.5;
        // Every value tied: no spread, and no evidence of a difference.
        p = spread > 0.0 ? 2.0 * normal_upper_tail(distance / spread) : 1.0;
    }
    result.p_value = std::clamp(p, 0.0, 1.0);
    return result;
}

}  // namespace

RankTest mann_whitney_u(std::span<const std::uint64_t> base,
                        std::span<const std::uint64_t> candidate) {
    return rank_test(base, candidate);
}

RankTest mann_whitney_u(std::span<const std::uint32_t> base,
                        std::span<const std::uint32_t> candidate) {
    return rank_test(base, candidate);
}

}  // namespace quarn_profile
