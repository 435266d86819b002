// The kernel rows of the phase analysis: the compute of each phase, split by
// (operation, kernel), as the phase walk gathers it and as `KernelWork` lists
// it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "profile_form.hpp"
#include "quarn_package/profile.hpp"
#include "quarn_profile/phases.hpp"

namespace quarn_profile::detail {

// One compute sample placed on the profile's timeline: the `physical_tile` of
// the tile that holds it, its cropped start and end offsets (end >= start) and
// the step it is an occurrence of, borrowed from the profile. Only the step's
// `operation` and `kernel` are read; the duration is `end - start`, never the
// counter readings, so a sample cut by the crop counts only its visible part.
struct SampleEntry {
    std::uint32_t tile = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    const quarn_package::profile::ProfileStep* step = nullptr;  // never null in an entry
};

// One row per distinct (operation, kernel) of `samples`, most expensive first:
// ordered by `work_cycles` descending, then `start`, `operation` and `kernel`
// ascending. The order of the input does not matter; an empty input gives an
// empty list. Every entry must have end >= start.
//
// Visible for testing: the rows of one phase by their definition, which the
// phase walk must reproduce.
std::vector<phases::KernelWork> kernel_work(std::span<const SampleEntry> samples);

// The (operation, kernel) pairs met so far, numbered in order of first sight.
// The strings are borrowed from the profile.
class KernelNames {
  public:
    std::uint32_t id_of(std::string_view operation, std::string_view kernel) {
        const auto [found, fresh] =
            ids_.try_emplace({operation, kernel}, static_cast<std::uint32_t>(names_.size()));
        if (fresh) {
            names_.push_back(found->first);
        }
        return found->second;
    }

    // The (operation, kernel) of `id`, an id that `id_of` gave.
    const std::pair<std::string_view, std::string_view>& name(std::uint32_t id) const noexcept {
        return names_[id];
    }

    // The position of every id in (operation, kernel) order.
    std::vector<std::uint32_t> ranks() const;

  private:
    std::map<std::pair<std::string_view, std::string_view>, std::uint32_t> ids_;
    std::vector<std::pair<std::string_view, std::string_view>> names_;
};

// A kernel row with all its samples added; cycles as in `KernelWork`.
struct FinishedRow {
    std::uint32_t kernel = 0;
    std::uint64_t samples = 0;
    std::uint64_t tiles = 0;
    std::uint64_t work_cycles = 0;
    std::uint64_t maximum_cycles = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// The `KernelWork` of `rows`, ordered as `kernel_work` orders its rows. Each
// kernel has at most one row among `rows`; `ranks` are `names.ranks()`.
std::vector<phases::KernelWork> finish_rows(std::vector<FinishedRow> rows, const KernelNames& names,
                                            const std::vector<std::uint32_t>& ranks);

// One kernel row of a phase while samples are added. The phase walk adds to
// it for every compute sample, so it is kept small: a sample's cropped length
// is below 2^32, and visits number the tiles of one profile.
struct KernelRowTally {
    std::uint64_t samples = 0;
    std::uint64_t work_cycles = 0;
    std::uint64_t start = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t end = 0;
    std::uint32_t maximum_cycles = 0;
    std::uint32_t kernel = 0;
    // The last visit with a sample in the row, and how many visits had some.
    std::uint32_t last_visit = no_slot;
    std::uint32_t visits = 0;

    // Adds a sample of visit `visit` covering [`entry_start`, `entry_end`),
    // which is not empty. True when the row had no sample of that visit just
    // before: the visits of one tile must come in one run. Always inlined:
    // the walk calls it for every compute sample, where a call would cost as
    // much as the addition.
    [[gnu::always_inline]] bool add(std::uint32_t visit, std::uint64_t entry_start,
                                    std::uint64_t entry_end) noexcept {
        const std::uint64_t cycles = entry_end - entry_start;
        ++samples;
        work_cycles += cycles;
        maximum_cycles = std::max(maximum_cycles, static_cast<std::uint32_t>(cycles));
        start = std::min(start, entry_start);
        end = std::max(end, entry_end);
        const bool fresh = last_visit != visit;
        visits += fresh ? 1U : 0U;
        last_visit = visit;
        return fresh;
    }
};

// The kernel rows of every phase of one walk: a row per (phase, kernel) that
// a sample went to, numbered in order of making. Phases are numbered by the
// caller; kernels by a `KernelNames` shared by every table of the walk, so
// that their rows order alike.
//
// Distinct tiles are counted by visits when physical tiles are unique;
// otherwise the physical tiles of each row's visits are kept and counted
// apart (see `DistinctTiles`).
class PhaseKernelRows {
  public:
    // `unique_tiles`: no two tiles of the profile share a physical tile.
    explicit PhaseKernelRows(bool unique_tiles) : unique_tiles_(unique_tiles) {}

    // The row of `step`'s kernel in `phase`, made without samples on first
    // use. Inline, because the report form asks for every compute sample: a
    // phase has few kernels, and comparing names with them is cheaper than
    // looking the names up; a phase with many is left to the index.
    std::uint32_t row_of(std::uint32_t phase, const quarn_package::profile::ProfileStep& step,
                         KernelNames& names) {
        if (phase < by_phase_.size() && by_phase_[phase].size() <= few_rows) {
            for (const std::uint32_t row : by_phase_[phase]) {
                const auto& [operation, kernel] = names.name(rows_[row].kernel);
                if (kernel == step.kernel && operation == step.operation) {
                    return row;
                }
            }
        }
        return indexed_row(phase, step, names);
    }

    // The rows, for a pass that keeps them in a local: valid until `row_of`
    // makes the next row.
    KernelRowTally* data() noexcept { return rows_.data(); }

    // Notes the physical tile of a visit new to `row` (its `add` returned
    // true); needed only when physical tiles repeat.
    void add_tile(std::uint32_t row, std::uint32_t visit, std::uint32_t tile) {
        tiles_[row].add(visit, tile, false);
    }

    // Adds a sample of `tile`, visited as `visit`, covering [`start`, `end`),
    // which is not empty.
    void add(std::uint32_t row, std::uint32_t visit, std::uint32_t tile, std::uint64_t start,
             std::uint64_t end) {
        if (rows_[row].add(visit, start, end) && !unique_tiles_) {
            add_tile(row, visit, tile);
        }
    }

    // The rows of `phase` in order of making; empty for a phase without any.
    std::span<const std::uint32_t> rows_of(std::uint32_t phase) const noexcept {
        return phase < by_phase_.size() ? std::span<const std::uint32_t>(by_phase_[phase])
                                        : std::span<const std::uint32_t>();
    }

    // The rows of `phase`, finished, in order of making.
    std::vector<FinishedRow> finished(std::uint32_t phase);

  private:
    // How many rows of a phase `row_of` compares by name.
    static constexpr std::size_t few_rows = 8;

    // `row_of` through the index, which holds every row: finds the row or
    // makes it.
    std::uint32_t indexed_row(std::uint32_t phase, const quarn_package::profile::ProfileStep& step,
                              KernelNames& names);

    bool unique_tiles_;
    std::vector<KernelRowTally> rows_;
    // The physical tiles of each row's visits, filled only when physical
    // tiles repeat.
    std::vector<DistinctTiles> tiles_;
    // The rows of each phase.
    std::vector<std::vector<std::uint32_t>> by_phase_;
    // Every row by (phase, kernel id) in one word.
    std::unordered_map<std::uint64_t, std::uint32_t> index_;
};

}  // namespace quarn_profile::detail
