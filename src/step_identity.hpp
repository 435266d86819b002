// Which entries of a step table are the same step. A table may list one step
// several times (a document's inline steps each take an entry of their own),
// and the per-sample form has no table at all: a step is its fields, so
// equal entries are one step wherever a result depends on a step's identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "quarn_package/profile.hpp"

namespace quarn_profile::detail {

// A hash of every field that step equality compares.
struct StepHash {
    static void mix(std::size_t& seed, std::size_t value) noexcept {
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }

    std::size_t operator()(const quarn_package::profile::ProfileStep& step) const noexcept {
        const std::hash<std::string_view> text;
        std::size_t seed = 0;
        mix(seed, step.local_index);
        mix(seed, step.phase);
        mix(seed, step.epoch);
        mix(seed, text(step.operation));
        mix(seed, static_cast<std::size_t>(step.kind));
        mix(seed, text(step.kernel));
        for (const auto& entry : step.metadata) {
            mix(seed, text(entry.name));
            mix(seed, text(entry.value));
        }
        for (const auto& activity : step.exchange_activities) {
            mix(seed, activity.fanout);
            mix(seed, activity.paired ? 1U : 0U);
            mix(seed, static_cast<std::size_t>(activity.kind));
            mix(seed, activity.start_cycle);
            mix(seed, activity.end_cycle);
        }
        mix(seed, step.exchange_event_cycles);
        return seed;
    }
};

// Maps steps to the index of the first equal step met, in the order they
// are met; the steps must outlive it.
class StepIndex {
  public:
    // The index of the first step equal to `step`, or `next` (recorded for
    // it) when none was met before.
    std::uint32_t find_or_add(const quarn_package::profile::ProfileStep& step, std::uint32_t next) {
        return index_of_.try_emplace(std::cref(step), next).first->second;
    }

  private:
    std::unordered_map<std::reference_wrapper<const quarn_package::profile::ProfileStep>,
                       std::uint32_t, StepHash, std::equal_to<quarn_package::profile::ProfileStep>>
        index_of_;
};

}  // namespace quarn_profile::detail
