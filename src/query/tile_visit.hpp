// What a query's pass gathers during one visit of a tile's samples and
// counts at the end of a block of them or of the visit.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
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
// counted once per visit rather than per sample: the pass keeps the first 64
// groups in a word of its own, and marks the others here. With
// unique physical tiles, the visits of every group are counted here too, in
// a table small enough to stay in cache, and handed to the groups at the end
// of the pass.
class VisitGroups {
  public:
    // Makes room for groups numbered below `groups`, so that `mark` needs no
    // check.
    void reserve(std::size_t groups) {
        const std::size_t words = (groups + 63) / 64 * lanes;
        if (words > words_.size()) {
            words_.resize(words, 0);
        }
    }

    // The bits are kept in `lanes` copies, side by side: successive samples
    // often meet the same group, and a caller that alternates lanes does not
    // wait for one word to be stored before setting a bit in it again.
    static constexpr std::size_t lanes = 2;

    // Notes group `group` (64 or above, below the reserved count) as met.
    // Called per matched sample from the loop that counts a block's cycles,
    // which touches the group anyway.
    void mark(std::uint32_t group, std::size_t lane) noexcept {
        words_[(group >> 6U) * lanes + lane] |= std::uint64_t{1} << (group & 63U);
    }

    // Counts the visit's tile for every group in `first` (groups 0 to 63)
    // and in the words here, and starts afresh.
    [[gnu::noinline]] void count(std::uint64_t first, GroupTable& groups, std::uint32_t visit,
                                 std::uint32_t tile, bool unique_tiles) {
        count_word(groups, 0, first, visit, tile, unique_tiles);
        for (std::size_t word = 1; word < words_.size() / lanes; ++word) {
            std::uint64_t bits = 0;
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                bits |= std::exchange(words_[word * lanes + lane], 0);
            }
            count_word(groups, word, bits, visit, tile, unique_tiles);
        }
    }

    // Hands the visits counted here to the groups (unique tiles only).
    [[gnu::noinline]] void hand_over(GroupTable& groups) {
        for (std::size_t group = 0; group < groups.groups.size() && group < visits_.size();
             ++group) {
            groups.groups[group].totals.tiles.add_unique_visits(visits_[group]);
            visits_[group] = 0;
        }
    }

  private:
    void count_word(GroupTable& groups, std::size_t word, std::uint64_t bits, std::uint32_t visit,
                    std::uint32_t tile, bool unique_tiles) {
        for (; bits != 0; bits &= bits - 1) {
            const std::size_t group = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            if (unique_tiles) {
                if (group >= visits_.size()) {
                    visits_.resize(std::max(group + 1, 2 * visits_.size()), 0);
                }
                ++visits_[group];
            } else {
                groups.groups[group].totals.tiles.add(visit, tile, unique_tiles);
            }
        }
    }

    std::vector<std::uint64_t> words_;   // by word and lane; word 0 (groups 0 to 63) unused
    std::vector<std::uint64_t> visits_;  // by group, with unique tiles
};

}  // namespace quarn_profile::detail::query_pass
