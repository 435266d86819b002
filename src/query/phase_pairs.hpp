// The distinct (phase, epoch) pairs a query's pass meets, numbered, so that a
// group's phases are counted without an ordered set per group.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "phase_key.hpp"
#include "profile_form.hpp"
#include "quarn_package/profile.hpp"

namespace quarn_profile::detail::query_pass {

class PhasePairs {
  public:
    // The number of the (phase, epoch) pair of `step`: 0, 1, 2 ... in the
    // order the pairs are first met.
    std::uint32_t number_of(const quarn_package::profile::ProfileStep& step) {
        const std::uint64_t key = packed_phase_key(step.epoch, step.phase);
        const auto [found, fresh] =
            numbers_.try_emplace(key, static_cast<std::uint32_t>(numbers_.size()));
        if (fresh) {
            recorded_for_.emplace_back();
        }
        return found->second;
    }

    // Whether `pair` has not been recorded for `group` lately; marks it
    // recorded for `group`. A pair is remembered for the last few groups it
    // was recorded for, as the samples of one phase alternate between a few
    // groups; a pair recorded again for a group is a repeat that the
    // group's summary removes.
    bool record(std::uint32_t pair, std::uint32_t group) {
        Recent& recent = recorded_for_[pair];
        if (std::find(recent.groups.begin(), recent.groups.end(), group) != recent.groups.end()) {
            return false;
        }
        recent.groups[recent.next] = group;
        recent.next = (recent.next + 1) % recent.groups.size();
        return true;
    }

  private:
    struct Recent {
        std::array<std::uint32_t, 4> groups{no_slot, no_slot, no_slot, no_slot};
        std::size_t next = 0;
    };

    std::unordered_map<std::uint64_t, std::uint32_t> numbers_;
    std::vector<Recent> recorded_for_;  // the groups a pair was last recorded for
};

}  // namespace quarn_profile::detail::query_pass
