// Small compact profiles decoded from fuzzer bytes, shared by the fuzzers of
// the analyses: a few tiles of back-to-back samples with gaps, entry skew,
// wrapping counters, barriers, useful-work and invocation metadata and
// exchange activities.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "quarn_package/profile.hpp"

namespace quarn_fuzz {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::CompactSample;
using quarn_package::profile::CompactTile;
using quarn_package::profile::ExchangeActivityKind;
using quarn_package::profile::ProfileExchangeActivity;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;

inline constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Picks an entry by a consumed index; N must be nonzero. When the input runs out,
// FuzzedDataProvider yields the range minimum, so the first entry comes back.
template <std::size_t N>
const char* one_of(FuzzedDataProvider& in, const std::array<const char*, N>& pool) {
    return pool[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// Mostly small numbers, where values collide and intervals overlap; now and
// then any 32-bit value, or one next to the counter's wrap.
inline std::uint32_t cycles(FuzzedDataProvider& in, std::uint32_t small) {
    // Six of the eight draws fall in 0..small. One takes any 32-bit value, and one lies within
    // small below the maximum, so small 80 gives u32_max - 80 through u32_max.
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
            return in.ConsumeIntegral<std::uint32_t>();
        case 1:
            return u32_max - in.ConsumeIntegralInRange<std::uint32_t>(0, small);
        default:
            return in.ConsumeIntegralInRange<std::uint32_t>(0, small);
    }
}

// Names and values are drawn independently of each other, so any name can meet any value; listing
// "reason" twice doubles its odds of being drawn.
inline constexpr std::array<const char*, 10> metadata_names{
    "reason", "usefulCycles", "physicalWorkCycles", "invocations", "uniformInvocations",
    "active", "value",        "workEstimateBasis",  "block",       "reason"};
// "ExchangeBarrier" appears twice for the same reason; the rest mix plain numbers with forms such
// as signs, exponents, hex, leading spaces and the empty string.
inline constexpr std::array<const char*, 20> metadata_values{"ExchangeBarrier",
                                                             "ExchangeBarrier",
                                                             "0",
                                                             "1",
                                                             "3",
                                                             "80",
                                                             "100",
                                                             "+2",
                                                             "true",
                                                             "false",
                                                             "1e3",
                                                             "-1",
                                                             "abc",
                                                             "4294967296",
                                                             "",
                                                             "1.5",
                                                             "nan",
                                                             "inf",
                                                             "0x10",
                                                             " 5"};
inline constexpr std::array<const char*, 6> kernels{"",  "k0", "k1", "gemm", "repeat-remainder",
                                                    "k0"};
inline constexpr std::array<const char*, 5> operations{"", "op", "op/a", "layer0/matmul", "x"};

// Consumes its fields in a fixed order, so a given byte stream always decodes to the same step;
// kinds are cast straight from codes 0..3 and activity kinds from 0..2.
inline ProfileStep decode_step(FuzzedDataProvider& in) {
    ProfileStep step;
    step.kind = static_cast<StepKind>(in.ConsumeIntegralInRange(0, 3));
    step.local_index = in.ConsumeIntegralInRange<std::uint32_t>(0, 2);
    step.phase = in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
    step.epoch = in.ConsumeIntegralInRange<std::uint32_t>(0, 2);
    step.operation = one_of(in, operations);
    step.kernel = one_of(in, kernels);
    // Up to four entries, and nothing stops a name from repeating within one step.
    const int entries = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < entries; ++i) {
        step.metadata.push_back({one_of(in, metadata_names), one_of(in, metadata_values)});
    }
    const int activities = in.ConsumeIntegralInRange(0, 5);
    for (int i = 0; i < activities; ++i) {
        ProfileExchangeActivity activity;
        activity.kind = static_cast<ExchangeActivityKind>(in.ConsumeIntegralInRange(0, 2));
        // Start and end are drawn separately, so an activity may end before it starts or straddle
        // the counter wrap.
        activity.start_cycle = cycles(in, 80);
        activity.end_cycle = cycles(in, 80);
        activity.fanout = in.ConsumeIntegral<std::uint16_t>();
        activity.paired = in.ConsumeBool();
        step.exchange_activities.push_back(activity);
    }
    // A true bit forces zero; otherwise the value follows the same skewed draw as the activities.
    step.exchange_event_cycles = in.ConsumeBool() ? 0 : cycles(in, 80);
    return step;
}

// A few tiles of back-to-back samples with gaps, entry skew and wrapping
// counters. `bad_index` names a step past the table in one sample, if any.
inline CompactProfile decode_profile(FuzzedDataProvider& in, bool bad_index) {
    CompactProfile profile;
    static constexpr std::array<std::uint64_t, 4> clocks{0, 1, 1'330'000'000,
                                                         std::numeric_limits<std::uint64_t>::max()};
    profile.clock_hz = clocks[in.ConsumeIntegralInRange<std::size_t>(0, clocks.size() - 1)];
    // There is always at least one step, so the sample index range below, 0..size-1, never wraps.
    const int steps = in.ConsumeIntegralInRange(1, 8);
    for (int i = 0; i < steps; ++i) {
        profile.steps.push_back(decode_step(in));
    }
    const int tiles = in.ConsumeIntegralInRange(0, 5);
    for (int t = 0; t < tiles; ++t) {
        CompactTile tile;
        // This is either a small id in 0..6, so tiles often repeat one, or a cycles draw that may
        // be any 32-bit value.
        tile.physical_tile =
            in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 6) : cycles(in, 6);
        // Marks where this tile's timeline starts; tiles start at different points, which gives
        // the entry skew.
        std::uint32_t cursor = cycles(in, 60);
        const int samples = in.ConsumeIntegralInRange(0, 16);
        for (int s = 0; s < samples; ++s) {
            CompactSample sample;
            // Always a valid index here; the out-of-range one is planted after all tiles are
            // built.
            sample.step = in.ConsumeIntegralInRange<std::uint32_t>(
                0, static_cast<std::uint32_t>(profile.steps.size() - 1));
            // Each sample starts 0 to 6 cycles after the previous one ends. Unsigned addition
            // wraps modulo 2^32, so cursor u32_max - 2 plus a gap of 5 gives start 2.
            sample.start_cycle = cursor + in.ConsumeIntegralInRange<std::uint32_t>(0, 6);
            // The length follows cycles, so it is usually under 61 but can be any value, which
            // makes the end wrap past the start.
            sample.end_cycle = sample.start_cycle + cycles(in, 60);
            cursor = sample.end_cycle;
            tile.samples.push_back(sample);
        }
        profile.tiles.push_back(std::move(tile));
    }
    // Only the last sample of the first tile with any samples gets an index from size to size+2,
    // always past the table. With no samples anywhere, the profile stays valid.
    if (bad_index) {
        for (auto& tile : profile.tiles) {
            if (!tile.samples.empty()) {
                tile.samples.back().step = static_cast<std::uint32_t>(profile.steps.size()) +
                                           in.ConsumeIntegralInRange<std::uint32_t>(0, 2);
                break;
            }
        }
    }
    return profile;
}

}  // namespace quarn_fuzz
