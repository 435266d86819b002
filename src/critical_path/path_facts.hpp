// What the critical path needs of a step: which barrier it marks and which
// category its cycles go to, with the barriers and kernels of one call
// numbered as they are met.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "profile_form.hpp"
#include "quarn_package/profile.hpp"

namespace quarn_profile::detail {

struct PathFacts {
    // The barrier the step's samples mark; `no_slot` for no barrier.
    std::uint32_t barrier = no_slot;
    // The kernel of a compute step that counts as work; `no_slot` otherwise.
    std::uint32_t kernel = no_slot;
    // An exchange sample (its cycles go to the exchange category).
    bool exchange = false;
};

// The barriers, by (epoch, phase), and the kernels, by name, of one call.
// Kernel names are borrowed from the profile's steps.
class PathNames {
  public:
    std::uint32_t barrier_id(std::uint32_t epoch, std::uint32_t phase);
    std::uint32_t kernel_id(std::string_view kernel);

    std::size_t barrier_count() const noexcept { return barriers_.size(); }
    // The (epoch, phase) of barrier `id`.
    const std::pair<std::uint32_t, std::uint32_t>& barrier(std::uint32_t id) const noexcept {
        return barriers_[id];
    }
    std::size_t kernel_count() const noexcept { return kernels_.size(); }
    std::string_view kernel(std::uint32_t id) const noexcept { return kernels_[id]; }

  private:
    std::unordered_map<std::uint64_t, std::uint32_t> barrier_ids_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> barriers_;
    std::unordered_map<std::string_view, std::uint32_t> kernel_ids_;
    std::vector<std::string_view> kernels_;
};

// The facts of `step`, numbering its barrier and kernel in `names`.
PathFacts path_facts(const quarn_package::profile::ProfileStep& step, PathNames& names);

}  // namespace quarn_profile::detail
