#include "query/group_table.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "query/group_key.hpp"

namespace quarn_profile::detail::query_pass {
namespace {

// Hashes a group name, found by view without copying it. Kept to this file,
// with the tables that use it: their lookups are the per-sample cost of the
// per-sample form, and are inlined into `group_of` as types of internal
// linkage.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};

}  // namespace

struct GroupTable::Index {
    std::unordered_map<std::uint64_t, std::uint32_t> by_number;
    std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> by_name;
};

GroupTable::GroupTable() : index_(std::make_unique<Index>()) {}

GroupTable::~GroupTable() = default;

std::uint32_t GroupTable::group_of(const Query& query, std::uint32_t tile,
                                   const quarn_package::profile::ProfileStep& step,
                                   std::uint64_t offset) {
    const GroupBy grouping = effective_grouping(query.group_by);
    const auto next = static_cast<std::uint32_t>(groups.size());
    if (grouped_by_number(grouping)) {
        const auto [found, inserted] =
            index_->by_number.try_emplace(group_number(grouping, tile, step), next);
        if (!inserted) {
            return found->second;
        }
    } else {
        const std::string_view name = group_name_view(query, grouping, step);
        if (const auto found = index_->by_name.find(name); found != index_->by_name.end()) {
            return found->second;
        }
        index_->by_name.emplace(std::string(name), next);
    }
    GroupKey key = group_key(query, tile, step);
    Accumulator totals;
    totals.dimensions = std::move(key.dimensions);
    totals.first_offset = offset;
    groups.push_back(Group{std::move(key.name), std::move(totals)});
    return next;
}

}  // namespace quarn_profile::detail::query_pass
