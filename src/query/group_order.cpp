#include "query/group_order.hpp"

namespace quarn_profile::detail {
namespace {

std::strong_ordering by_name(const GroupSummary& left, const GroupSummary& right) noexcept {
    // char_traits<char> compares as unsigned bytes, so upper case sorts first
    // and a proper prefix before the longer name.
    return left.name.compare(right.name) <=> 0;
}

std::strong_ordering primary_order(SortBy sort_by, const GroupSummary& left,
                                   const GroupSummary& right) noexcept {
    switch (sort_by) {
        case SortBy::WorkCycles:
            return right.work_cycles <=> left.work_cycles;
        case SortBy::MaximumCycles:
            return right.maximum_cycles <=> left.maximum_cycles;
        case SortBy::Samples:
            return right.sample_count <=> left.sample_count;
        case SortBy::Name:
            return by_name(left, right);
        case SortBy::FirstOffset:
            // Ties fall to the name, after the shared tie-break on the offset.
            return left.first_offset <=> right.first_offset;
        case SortBy::PhaseCycles:
            break;
    }
    return right.phase_cycles <=> left.phase_cycles;
}

}  // namespace

std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left,
                                    const GroupSummary& right) {
    if (const auto primary = primary_order(sort_by, left, right); primary != 0) {
        return primary;
    }
    if (const auto by_offset = left.first_offset <=> right.first_offset; by_offset != 0) {
        return by_offset;
    }
    return by_name(left, right);
}

}  // namespace quarn_profile::detail
