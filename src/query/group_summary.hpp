// The end of a query's pass: every group's totals summarised into a
// `GroupSummary`, in the query's order, cut to its limit.
#pragma once

#include <cstdint>
#include <vector>

#include "quarn_profile/query.hpp"
#include "query/group_table.hpp"

namespace quarn_profile::detail::query_pass {

// The summaries of the groups of `table` in `query.sort_by` order (see
// `compare_groups`), at most `query.limit` of them; consumes the groups'
// names and lists. `unique_tiles` tells whether the report's physical tiles
// are unique, `pairs_repeat` whether a group's phase pair numbers may repeat;
// `report_tile_count` and `clock_hz` are the report's.
std::vector<GroupSummary> ordered_summaries(GroupTable& table, const Query& query,
                                            bool unique_tiles, bool pairs_repeat,
                                            std::uint64_t report_tile_count,
                                            std::uint64_t clock_hz);

}  // namespace quarn_profile::detail::query_pass
