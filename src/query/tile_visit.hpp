// What a query's pass gathers during one visit of a tile's samples and
// counts at the end of a block of them or of the visit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "query/group_table.hpp"

namespace quarn_profile::detail::query_pass {

// A matched sample's cycle count, waiting to be counted into its group;
// `group` carries `StepTally::has_useful_work` when the sample's estimated
// work counts too.
struct PendingCount {
    std::uint32_t group = 0;
    std::uint32_t cycles = 0;
};

// The groups met during one tile visit, as bits, so that a group's tiles are
// counted once per visit rather than per sample. With unique physical tiles,
// every visit of a group is of a tile of its own: the visits are counted
// here, in a table small enough to stay in cache, and handed to the groups
// at the end of the pass.
class VisitGroups {
  public:
    void add(std::uint32_t group) {
        const std::size_t word = group >> 6U;
        if (word >= words_.size()) [[unlikely]] {
            words_.resize(word + 1, 0);
            visits_.resize(words_.size() * 64, 0);
        }
        words_[word] |= std::uint64_t{1} << (group & 63U);
    }

    // Counts the visit's tile for every group met, and starts afresh.
    void count(GroupTable& groups, std::uint32_t visit, std::uint32_t tile, bool unique_tiles) {
        for (std::size_t word = 0; word < words_.size(); ++word) {
            for (std::uint64_t bits = words_[word]; bits != 0; bits &= bits - 1) {
                const std::size_t group =
                    word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                if (unique_tiles) {
                    ++visits_[group];
                } else {
                    groups.groups[group].totals.tiles.add(visit, tile, unique_tiles);
                }
            }
            words_[word] = 0;
        }
    }

    // Hands the visits counted here to the groups (unique tiles only).
    void hand_over(GroupTable& groups) {
        for (std::size_t group = 0; group < groups.groups.size() && group < visits_.size();
             ++group) {
            groups.groups[group].totals.tiles.add_unique_visits(visits_[group]);
            visits_[group] = 0;
        }
    }

  private:
    std::vector<std::uint64_t> words_;
    std::vector<std::uint64_t> visits_;  // by group, with unique tiles
};

}  // namespace quarn_profile::detail::query_pass
