// What the critical path needs of a step: which barrier it marks and which
// category its cycles go to, with the barriers and kernels of one call
// numbered as they are met.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "profile_form.hpp"
#include "quarn_package/profile.hpp"

namespace quarn_profile::detail {

// The category code of the exchange category (see `PathFacts::category`).
inline constexpr std::uint32_t exchange_code = no_slot - 1;

struct PathFacts {
    // The barrier the step's samples mark; `no_slot` for no barrier.
    std::uint32_t barrier = no_slot;
    // The kernel of a compute step that counts as work; `no_slot` otherwise.
    std::uint32_t kernel = no_slot;
    // An exchange sample (its cycles go to the exchange category).
    bool exchange = false;

    // Where the step's cycles go, in one word: the kernel's id, or
    // `exchange_code`, or `no_slot` for other (kernel ids stay far below).
    std::uint32_t category() const noexcept {
        return kernel != no_slot ? kernel : exchange ? exchange_code : no_slot;
    }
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

// A sample's barrier (`PathFacts::barrier`) for the first pass, as a small
// value that the pass copies into registers. The compact form's view checks
// the sample's step index as its facts table does, and throws the same.
struct CompactBarriers {
    const PathFacts* facts;
    std::size_t size;
    const quarn_package::profile::CompactProfile* profile;

    std::uint32_t operator()(const quarn_package::profile::CompactSample& sample) const {
        if (sample.step >= size) [[unlikely]] {
            throw_bad_step_index(*profile);
        }
        return facts[sample.step].barrier;
    }
};

template <typename Facts>
struct ReportBarriers {
    Facts* facts;

    std::uint32_t operator()(const quarn_package::profile::CycleSample& sample) const {
        return (*facts)(sample).barrier;
    }
};

// The barrier view of `facts`, the facts table of `profile`; it borrows both.
inline CompactBarriers sample_barriers(const quarn_package::profile::CompactProfile& profile,
                                       CompactStepFacts<PathFacts>& facts) {
    return CompactBarriers{facts.size() == 0 ? nullptr : &facts.entry(0), facts.size(), &profile};
}

template <typename Facts>
ReportBarriers<Facts> sample_barriers(const quarn_package::profile::ProfileReport& /*report*/,
                                      Facts& facts) {
    return ReportBarriers<Facts>{&facts};
}

// A step's barrier and category slot in one word, barrier in the high half,
// for the walk in rounds, which looks both up for every sample and sums
// each sample's cycles into a list by slot: other is slot 0, exchange slot
// 1, kernel `k` slot `k + 2`.
inline constexpr std::uint32_t other_slot = 0;
inline constexpr std::uint32_t exchange_slot = 1;
inline constexpr std::uint32_t first_kernel_slot = 2;
inline std::uint64_t step_code(const PathFacts& facts) noexcept {
    const std::uint32_t slot = facts.kernel != no_slot ? facts.kernel + first_kernel_slot
                               : facts.exchange        ? exchange_slot
                                                       : other_slot;
    return std::uint64_t{facts.barrier} << 32 | slot;
}
constexpr std::uint32_t code_barrier(std::uint64_t code) noexcept {
    return static_cast<std::uint32_t>(code >> 32);
}
constexpr std::uint32_t code_slot(std::uint64_t code) noexcept {
    return static_cast<std::uint32_t>(code);
}

// A sample's `step_code` through `view()`. On the compact form the codes sit
// in a flat table by step, and a step index out of range throws as the
// facts table does.
class CompactStepCodes {
  public:
    CompactStepCodes(CompactStepFacts<PathFacts>& facts,
                     const quarn_package::profile::CompactProfile& profile)
        : profile_(&profile) {
        codes_.reserve(facts.size());
        for (std::size_t index = 0; index < facts.size(); ++index) {
            codes_.push_back(step_code(facts.entry(index)));
        }
    }

    struct View {
        // Every step is numbered before the walk: its slots are known.
        static constexpr bool every_slot = true;
        const std::uint64_t* codes;
        std::size_t size;
        const quarn_package::profile::CompactProfile* profile;
        std::uint64_t operator()(const quarn_package::profile::CompactSample& sample) const {
            if (sample.step >= size) [[unlikely]] {
                throw_bad_step_index(*profile);
            }
            return codes[sample.step];
        }
    };
    View view() const noexcept { return View{codes_.data(), codes_.size(), profile_}; }

  private:
    std::vector<std::uint64_t> codes_;
    const quarn_package::profile::CompactProfile* profile_;
};

// The same for the report form, where every sample carries its own step.
template <typename Facts>
class ReportStepCodes {
  public:
    explicit ReportStepCodes(Facts& facts) : facts_(&facts) {}

    struct View {
        // Kernels are numbered as samples meet them.
        static constexpr bool every_slot = false;
        Facts* facts;
        std::uint64_t operator()(const quarn_package::profile::CycleSample& sample) const {
            return step_code((*facts)(sample));
        }
    };
    View view() const noexcept { return View{facts_}; }

  private:
    Facts* facts_;
};

inline CompactStepCodes step_codes(CompactStepFacts<PathFacts>& facts,
                                   const quarn_package::profile::CompactProfile& profile) {
    return CompactStepCodes(facts, profile);
}

template <typename Facts>
ReportStepCodes<Facts> step_codes(Facts& facts,
                                  const quarn_package::profile::ProfileReport& /*report*/) {
    return ReportStepCodes<Facts>(facts);
}

// A sample's category code (`PathFacts::category`) for the passes after the
// first, through `view()`: a small value that a loop copies into registers.
// On the compact form the codes sit in a flat table by step, read without a
// check: the first pass has looked every sample's facts up, which refuses a
// step index out of range.
class CompactCategories {
  public:
    explicit CompactCategories(CompactStepFacts<PathFacts>& facts) {
        codes_.reserve(facts.size());
        for (std::size_t index = 0; index < facts.size(); ++index) {
            codes_.push_back(facts.entry(index).category());
        }
    }

    struct View {
        const std::uint32_t* codes;
        std::uint32_t operator()(
            const quarn_package::profile::CompactSample& sample) const noexcept {
            return codes[sample.step];
        }
    };
    View view() const noexcept { return View{codes_.data()}; }

  private:
    std::vector<std::uint32_t> codes_;
};

// The same for the report form, where every sample carries its own step.
template <typename Facts>
class ReportCategories {
  public:
    explicit ReportCategories(Facts& facts) : facts_(&facts) {}

    struct View {
        Facts* facts;
        std::uint32_t operator()(const quarn_package::profile::CycleSample& sample) const {
            return (*facts)(sample).category();
        }
    };
    View view() const noexcept { return View{facts_}; }

  private:
    Facts* facts_;
};

// The category codes of `facts`, whose every sample the first pass has
// looked up; the report form's borrows `facts`.
inline CompactCategories step_categories(CompactStepFacts<PathFacts>& facts) {
    return CompactCategories(facts);
}

template <typename Facts>
ReportCategories<Facts> step_categories(Facts& facts) {
    return ReportCategories<Facts>(facts);
}

}  // namespace quarn_profile::detail
