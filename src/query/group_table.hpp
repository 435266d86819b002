// The groups of one query while its pass runs: each group's running totals,
// and the finding of a sample's group.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "profile_form.hpp"
#include "quarn_package/profile.hpp"
#include "quarn_profile/query.hpp"
#include "running_stats.hpp"

namespace quarn_profile::detail::query_pass {

// The running totals of one group while the samples are visited.
// `first_offset` starts at the offset of the group's first sample; the useful
// work sums count only whole samples whose useful work is available.
struct Accumulator {
    std::map<std::string, std::string> dimensions;
    CycleMultiset durations;  // cropped; their sum is the work
    DistinctTiles tiles;
    // Numbers of the (phase, epoch) pairs of the samples (see `PhasePairs`);
    // a number may repeat unless the pass rules it out.
    std::vector<std::uint32_t> phase_pairs;
    IntervalUnion covered;  // [offset, offset + cropped duration)
    double useful_cycles = 0.0;
    double physical_work_cycles = 0.0;
    std::uint64_t estimated_work_cycles = 0;
    std::uint64_t first_offset = 0;
    std::uint64_t last_offset = 0;
    // Under per-step totals: the declared work and measured cycles of the
    // group's cut samples, to take back out of their steps' totals.
    std::uint64_t cut_useful_cycles = 0;
    std::uint64_t cut_physical_work_cycles = 0;
    std::uint64_t cut_estimated_work_cycles = 0;
    // The figures of the durations, when the pass worked them out itself
    // (from a tile visit's list, or from the pass's cycle lists) and
    // `durations` was left empty.
    std::optional<CycleDescription> described;
    // The other figures whose lists the pass released, when it settled the
    // group at the end of its only tile visit.
    struct Settled {
        std::uint64_t phase_cycles = 0;
        std::uint64_t tile_count = 0;
        std::uint64_t phase_count = 0;
    };
    std::optional<Settled> settled;
};

// The groups of one query in creation order, and the finding of a sample's
// group among them.
class GroupTable {
  public:
    struct Group {
        std::string name;
        Accumulator totals;
    };

    GroupTable();
    ~GroupTable();
    GroupTable(const GroupTable&) = delete;
    GroupTable& operator=(const GroupTable&) = delete;

    // The index in `groups` of the group of a sample of `step` on physical
    // tile `tile`, placed at `offset`; the group is created from the sample
    // when it is new (its `first_offset` is `offset`). Only a new group
    // allocates its name and dimensions.
    std::uint32_t group_of(const Query& query, std::uint32_t tile,
                           const quarn_package::profile::ProfileStep& step, std::uint64_t offset);

    // Every group so far, in creation order.
    std::vector<Group> groups;

  private:
    // Finds a group by the number or the name that stands for it; nothing
    // is ever read in its order.
    struct Index;
    std::unique_ptr<Index> index_;
};

}  // namespace quarn_profile::detail::query_pass
