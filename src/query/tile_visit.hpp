// What a query's pass gathers during one visit of a tile's samples and
// counts at the end of a block of them or of the visit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "query/group_table.hpp"

namespace quarn_profile::detail::query_pass {

// A matched sample's cycle count, waiting to be counted into its group;
// `group` carries `StepTally::has_useful_work` when the sample's estimated
// work counts too.
struct PendingCount {
    std::uint32_t group = 0;
    std::uint32_t cycles = 0;
};

// The groups met during one tile visit, as bits for the first 64 groups, so
// that a group's tiles are counted once per visit rather than per sample.
class VisitGroups {
  public:
    // Returns false for a group without a bit, which the caller counts itself.
    bool add(std::uint32_t group) noexcept {
        if (group >= 64) [[unlikely]] {
            return false;
        }
        bits_ |= std::uint64_t{1} << group;
        return true;
    }

    // Counts the visit's tile for every group met, and starts afresh.
    void count(GroupTable& groups, std::uint32_t visit, std::uint32_t tile, bool unique_tiles) {
        for (; bits_ != 0; bits_ &= bits_ - 1) {
            const auto group = static_cast<std::size_t>(std::countr_zero(bits_));
            groups.groups[group].totals.tiles.add(visit, tile, unique_tiles);
        }
    }

  private:
    std::uint64_t bits_ = 0;
};

}  // namespace quarn_profile::detail::query_pass
