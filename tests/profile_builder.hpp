// Small builders that keep test fixtures readable.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "quarn_package/profile.hpp"

namespace quarn_test {

using quarn_package::profile::CycleSample;
using quarn_package::profile::ExchangeActivityKind;
using quarn_package::profile::ProfileExchangeActivity;
using quarn_package::profile::ProfileMetadata;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;
using quarn_package::profile::TileProfile;

// Fills only the step's kind, phase and epoch and the two raw 32-bit counter readings; every other
// field keeps CycleSample's default. Readings pass through unchanged, so an end below its start
// stands for a counter wrap.
inline CycleSample sample(StepKind kind, std::uint32_t start, std::uint32_t end,
                          std::uint32_t phase = 0, std::uint32_t epoch = 0) {
    CycleSample result;
    result.step.kind = kind;
    result.step.phase = phase;
    result.step.epoch = epoch;
    result.start_cycle = start;
    result.end_cycle = end;
    return result;
}

// Takes the sample by value and returns the changed copy, so builders nest, as in
// with_kernel(sample(...), "k"). Leaving out the operation sets it to the empty string rather than
// keeping an earlier one.
inline CycleSample with_kernel(CycleSample s, std::string kernel, std::string operation = {}) {
    s.step.kernel = std::move(kernel);
    s.step.operation = std::move(operation);
    return s;
}

// Appends after any entries already present, in list order, and keeps duplicate names.
inline CycleSample with_metadata(
    CycleSample s, std::initializer_list<std::pair<std::string, std::string>> entries) {
    for (const auto& [name, value] : entries) {
        s.step.metadata.push_back(ProfileMetadata{name, value});
    }
    return s;
}

// Replaces the exchange activities rather than adding to them; leaving out the list clears them.
inline CycleSample with_events(CycleSample s, std::uint32_t event_cycles,
                               std::vector<ProfileExchangeActivity> activities = {}) {
    s.step.exchange_event_cycles = event_cycles;
    s.step.exchange_activities = std::move(activities);
    return s;
}

// An exchange-barrier synchronization sample.
inline CycleSample barrier_sync(std::uint32_t start, std::uint32_t end, std::uint32_t phase = 0,
                                std::uint32_t epoch = 0) {
    return with_metadata(sample(StepKind::Synchronization, start, end, phase, epoch),
                         {{"reason", "ExchangeBarrier"}});
}

inline ProfileExchangeActivity activity(ExchangeActivityKind kind, std::uint32_t start,
                                        std::uint32_t end) {
    ProfileExchangeActivity result;
    result.kind = kind;
    result.start_cycle = start;
    result.end_cycle = end;
    return result;
}

// Samples keep the order given; a tile built with none is an empty tile that still counts in a
// report.
inline TileProfile tile(std::uint32_t physical_tile, std::vector<CycleSample> samples = {}) {
    return TileProfile{physical_tile, std::move(samples)};
}

inline ProfileReport report(std::uint64_t clock_hz, std::vector<TileProfile> tiles) {
    return ProfileReport{clock_hz, std::move(tiles)};
}

}  // namespace quarn_test
