// What a query's ordering means: the order of the groups of a result under
// `Query::sort_by`.
#pragma once

#include <compare>

#include "quarn_profile/query.hpp"

namespace quarn_profile::detail {

// The order of two groups under `sort_by`: less means `left` is listed first.
// Ties on the primary figure go to the smaller `first_offset`, then to the
// byte-wise smaller name, so groups with distinct names are totally ordered.
// Unknown codes order as `SortBy::PhaseCycles`.
std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left,
                                    const GroupSummary& right);

}  // namespace quarn_profile::detail
