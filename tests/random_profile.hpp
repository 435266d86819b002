// Random profiles for cross-checks: a few tiles with back-to-back samples of a
// small pool of steps, entry skew, counter wrap and occasional barriers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quarn_package/profile.hpp"

namespace quarn_test {

struct RandomProfileShape {
    std::uint32_t max_tiles = 4;
    std::uint32_t max_samples_per_tile = 12;
    std::uint32_t max_sample_length = 40;
    std::uint32_t max_gap = 6;
    std::uint32_t max_entry_skew = 30;
    std::uint32_t phases = 3;
    std::uint32_t epochs = 2;
    // When above 0, every sample is an occurrence of one of this many steps
    // drawn up front, as in a real capture, so that equal steps recur;
    // otherwise every sample draws a step of its own.
    std::uint32_t step_pool = 0;
    // The operations ("op0" ...) and metadata "block" values steps draw from.
    std::uint32_t operations = 4;
    std::uint32_t blocks = 3;
    // Physical tile numbers are drawn from 0 to this; with `unique_tiles`
    // every tile gets a number of its own instead.
    std::uint32_t max_physical_tile = 8;
    bool unique_tiles = false;
    // One tile in this many (0: none) lists its samples out of time order.
    std::uint32_t disorder_odds = 0;
};

inline std::uint32_t pick(std::mt19937_64& rng, std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
}

inline quarn_package::profile::ProfileStep random_step(std::mt19937_64& rng,
                                                       const RandomProfileShape& shape) {
    using quarn_package::profile::ExchangeActivityKind;
    using quarn_package::profile::StepKind;
    quarn_package::profile::ProfileStep step;
    step.kind = static_cast<StepKind>(pick(rng, 0, 3));
    step.phase = pick(rng, 0, shape.phases - 1);
    step.epoch = pick(rng, 0, shape.epochs - 1);
    static const char* const kernels[] = {"", "add", "gemm", "Conv", "repeat-remainder"};
    step.kernel = kernels[pick(rng, 0, 4)];
    step.operation = "op" + std::to_string(pick(rng, 0, shape.operations - 1));
    if (pick(rng, 0, 3) == 0) {
        step.metadata.push_back({"block", std::to_string(pick(rng, 0, shape.blocks - 1))});
    }
    if (pick(rng, 0, 3) == 0) {
        const std::uint32_t physical = pick(rng, 0, 40);
        step.metadata.push_back({"usefulCycles", std::to_string(pick(rng, 0, physical))});
        step.metadata.push_back({"physicalWorkCycles", std::to_string(physical)});
    }
    if (step.kind == StepKind::Synchronization && pick(rng, 0, 1) == 0) {
        step.metadata.push_back({"reason", "ExchangeBarrier"});
    }
    if (step.kind == StepKind::Compute && pick(rng, 0, 7) == 0) {
        step.metadata.push_back({"active", "false"});
    }
    if (pick(rng, 0, 2) == 0) {
        step.exchange_event_cycles = pick(rng, 0, 50);
        const std::uint32_t activities = pick(rng, 0, 4);
        for (std::uint32_t i = 0; i < activities; ++i) {
            quarn_package::profile::ProfileExchangeActivity activity;
            activity.kind = static_cast<ExchangeActivityKind>(pick(rng, 0, 2));
            activity.start_cycle = pick(rng, 0, 60);
            activity.end_cycle = pick(rng, 0, 60);
            step.exchange_activities.push_back(activity);
        }
    }
    return step;
}

// Tiles start near a counter wrap now and then, so that wrapped readings are
// common. Samples within a tile are in time order, as captured.
inline quarn_package::profile::ProfileReport random_report(std::mt19937_64& rng,
                                                           const RandomProfileShape& shape = {}) {
    quarn_package::profile::ProfileReport report;
    report.clock_hz = pick(rng, 0, 3) == 0 ? 0 : 1'000'000'000;
    const std::uint32_t base = pick(rng, 0, 1) == 0 ? 4294967200U : pick(rng, 0, 1000);
    const std::uint32_t tiles = pick(rng, 0, shape.max_tiles);
    std::vector<quarn_package::profile::ProfileStep> pool;
    for (std::uint32_t p = 0; p < shape.step_pool; ++p) {
        pool.push_back(random_step(rng, shape));
    }
    for (std::uint32_t t = 0; t < tiles; ++t) {
        quarn_package::profile::TileProfile tile;
        tile.physical_tile = shape.unique_tiles ? t : pick(rng, 0, shape.max_physical_tile);
        std::uint32_t cursor = base + pick(rng, 0, shape.max_entry_skew);
        const std::uint32_t samples = pick(rng, 0, shape.max_samples_per_tile);
        for (std::uint32_t s = 0; s < samples; ++s) {
            quarn_package::profile::CycleSample sample;
            sample.step =
                pool.empty() ? random_step(rng, shape) : pool[pick(rng, 0, shape.step_pool - 1)];
            sample.start_cycle = cursor;
            sample.end_cycle = cursor + pick(rng, 0, shape.max_sample_length);
            cursor = sample.end_cycle + pick(rng, 0, shape.max_gap);
            tile.samples.push_back(std::move(sample));
        }
        if (shape.disorder_odds != 0 && pick(rng, 0, shape.disorder_odds - 1) == 0) {
            std::shuffle(tile.samples.begin(), tile.samples.end(), rng);
        }
        report.tiles.push_back(std::move(tile));
    }
    return report;
}

}  // namespace quarn_test
