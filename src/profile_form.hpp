// The two forms a profile comes in, seen through one interface, so that every
// analysis is written once and serves both.
//
// Both forms hold `tiles`, each with a `physical_tile` and `samples` in
// capture order, and every sample carries `start_cycle` and `end_cycle`. They
// differ only in where a sample's step lives: inside the sample
// (`ProfileReport`) or in a shared table that the sample indexes
// (`CompactProfile`). An analysis reaches the step through `step_of` and
// everything it derives from the step alone through a facts table made by
// `step_facts`:
//
// - on the report form, the facts are worked out afresh for every sample,
//   because every sample has its own copy of its step;
// - on the compact form, they are worked out once per entry of the step table,
//   and samples share them by index. Facts may carry slots that the analysis
//   fills on first use (a group, a barrier record) and reads back for every
//   later sample of the step.
//
// Looking up the facts of a compact sample checks its step index, so an
// analysis never reads past the table: a bad index throws std::out_of_range,
// as `expand` does. The analyses are pure, so throwing part-way through a pass
// is indistinguishable from refusing the profile up front.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "quarn_package/profile.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_profile::detail {

// Throws the std::out_of_range that `expand` throws for `profile`, naming its
// first sample with a bad step index. Call only when such a sample exists.
[[noreturn]] void throw_bad_step_index(const quarn_package::profile::CompactProfile& profile);

// The step a sample is an occurrence of. On the compact form the index must
// already have been checked (by looking the sample's facts up first).
inline const quarn_package::profile::ProfileStep& step_of(
    const quarn_package::profile::ProfileReport& /*report*/,
    const quarn_package::profile::CycleSample& sample) noexcept {
    return sample.step;
}

inline const quarn_package::profile::ProfileStep& step_of(
    const quarn_package::profile::CompactProfile& profile,
    const quarn_package::profile::CompactSample& sample) noexcept {
    return profile.steps[sample.step];
}

// Facts of the report form: `make(step)` for every sample, returned by value.
template <typename Facts, typename Make>
class ReportStepFacts {
  public:
    // Entries do not outlive their sample: nothing can be carried over from
    // one sample of a step to the next.
    static constexpr bool shared = false;

    explicit ReportStepFacts(Make make) : make_(std::move(make)) {}

    Facts operator()(const quarn_package::profile::CycleSample& sample) {
        return make_(sample.step);
    }

  private:
    Make make_;
};

// Facts of the compact form: `make(step)` once per table entry, in table
// order, up front; a sample gets a reference to its step's entry.
template <typename Facts>
class CompactStepFacts {
  public:
    // Every sample of a step reaches the same entry, so an analysis may
    // gather per-step totals in it and visit them all at the end.
    static constexpr bool shared = true;

    template <typename Make>
    CompactStepFacts(const quarn_package::profile::CompactProfile& profile, Make&& make)
        : profile_(&profile) {
        facts_.reserve(profile.steps.size());
        for (const auto& step : profile.steps) {
            facts_.push_back(make(step));
        }
    }

    Facts& operator()(const quarn_package::profile::CompactSample& sample) {
        if (sample.step >= facts_.size()) [[unlikely]] {
            throw_bad_step_index(*profile_);
        }
        return facts_[sample.step];
    }

    // The number of entries, one per entry of the step table.
    std::size_t size() const noexcept { return facts_.size(); }

    // The entry of step table index `index`, which must be below `size()`.
    Facts& entry(std::size_t index) noexcept { return facts_[index]; }

    // Calls `visit(step, facts)` for every entry of the step table, in order.
    template <typename Visit>
    void for_each(Visit&& visit) {
        for (std::size_t index = 0; index < facts_.size(); ++index) {
            visit(profile_->steps[index], facts_[index]);
        }
    }

  private:
    const quarn_package::profile::CompactProfile* profile_;
    std::vector<Facts> facts_;
};

// The facts table of `profile`; `make` maps a `const ProfileStep&` to a
// `Facts`. Bind a looked-up entry with `auto&&`: it is a temporary on the
// report form and a table entry on the compact form.
template <typename Facts, typename Make>
ReportStepFacts<Facts, Make> step_facts(const quarn_package::profile::ProfileReport& /*report*/,
                                        Make make) {
    return ReportStepFacts<Facts, Make>(std::move(make));
}

template <typename Facts, typename Make>
CompactStepFacts<Facts> step_facts(const quarn_package::profile::CompactProfile& profile,
                                   Make&& make) {
    return CompactStepFacts<Facts>(profile, std::forward<Make>(make));
}

// A slot of a facts entry that has not been filled yet.
inline constexpr std::uint32_t no_slot = std::numeric_limits<std::uint32_t>::max();

// `cycle_origin` of either form.
template <typename Profile>
std::uint32_t origin_of(const Profile& profile) noexcept {
    bool have_reference = false;
    std::uint32_t reference = 0;
    std::int32_t earliest_delta = 0;
    for (const auto& tile : profile.tiles) {
        if (tile.samples.empty()) {
            continue;
        }
        const std::uint32_t entry = tile.samples.front().start_cycle;
        if (!have_reference) {
            have_reference = true;
            reference = entry;
        }
        // The wrapped difference read as two's complement orders entries that
        // lie within 2^31 cycles of the reference, across a counter wrap too.
        const auto delta = static_cast<std::int32_t>(counter_distance(reference, entry));
        earliest_delta = std::min(earliest_delta, delta);
    }
    return reference + static_cast<std::uint32_t>(earliest_delta);
}

// `initial_sample_entry_span` of either form.
template <typename Profile>
std::uint64_t entry_span_of(const Profile& profile, std::uint32_t shared_base) noexcept {
    std::uint64_t span = 0;
    for (const auto& tile : profile.tiles) {
        if (!tile.samples.empty()) {
            span = std::max<std::uint64_t>(
                span, counter_distance(shared_base, tile.samples.front().start_cycle));
        }
    }
    return span;
}

// True when no two tiles of `profile` share a physical tile number. A pass
// that visits the tiles one after the other then meets every physical tile in
// one unbroken run, and distinct tiles can be counted by counting runs.
template <typename Profile>
bool physical_tiles_unique(const Profile& profile) {
    std::vector<std::uint32_t> numbers;
    numbers.reserve(profile.tiles.size());
    for (const auto& tile : profile.tiles) {
        numbers.push_back(tile.physical_tile);
    }
    std::sort(numbers.begin(), numbers.end());
    return std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end();
}

// Counts the distinct physical tiles of the samples added to one row during a
// pass over a profile's tiles. `visit` numbers the tile list being visited
// (its index in `tiles`). When physical tiles are unique, a tile is new
// exactly when its visit is; otherwise the tiles are kept, once per visit, and
// deduplicated by `count`. A caller without visits may pass the tile number
// itself as the visit, with `unique_tiles` false.
class DistinctTiles {
  public:
    void add(std::uint64_t visit, std::uint32_t tile, bool unique_tiles) {
        if (visit == last_visit_) {
            return;
        }
        last_visit_ = visit;
        ++visits_;
        if (!unique_tiles) {
            tiles_.push_back(tile);
        }
    }

    // Counts `visits` more visits, each of a tile met by no other, from a
    // caller that counted them itself (unique tiles only).
    void add_unique_visits(std::uint64_t visits) noexcept { visits_ += visits; }

    // The number of distinct tiles; sorts the kept tiles.
    std::uint64_t count(bool unique_tiles) {
        if (unique_tiles) {
            return visits_;
        }
        std::sort(tiles_.begin(), tiles_.end());
        return static_cast<std::uint64_t>(std::unique(tiles_.begin(), tiles_.end()) -
                                          tiles_.begin());
    }

  private:
    // Above every visit number, so that the first add always counts.
    std::uint64_t last_visit_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t visits_ = 0;
    std::vector<std::uint32_t> tiles_;
};

}  // namespace quarn_profile::detail
