/*
 * Builds the kernel rows of the phase analysis in two ways. `kernel_work` tallies a flat list of
 * samples by definition, while `PhaseKernelRows` keeps a row per (phase, kernel) during the walk.
 * Both number kernels through `KernelNames` in order of first sight and pass `FinishedRow`s to
 * `finish_rows`, which sorts them and turns them into `KernelWork`. `ranks` sizes its result by
 * the names seen so far, so it must come after the last `id_of`.
 */
#include "phase_kernel_rows.hpp"

#include <algorithm>
#include <utility>

namespace quarn_profile::detail {

using phases::KernelWork;

// The map iterates in (operation, kernel) order, so each id gets its place in that order; e.g. ids
// ("b","x")=0 and ("a","y")=1 give ranks {1, 0}.
std::vector<std::uint32_t> KernelNames::ranks() const {
    std::vector<std::uint32_t> rank(names_.size());
    std::uint32_t next = 0;
    for (const auto& [name, id] : ids_) {
        rank[id] = next++;
    }
    return rank;
}

// Each (operation, kernel) has at most one row among `rows`, so ranking by
// name after work and start orders them totally, as the map order and the
// stable sort of the definition do.
std::vector<KernelWork> finish_rows(std::vector<FinishedRow> rows, const KernelNames& names,
                                    const std::vector<std::uint32_t>& ranks) {
    // Work descending, then start ascending, then name rank; e.g. rows with work 50 and 80 come
    // out as 80, 50.
    std::sort(rows.begin(), rows.end(), [&](const FinishedRow& a, const FinishedRow& b) {
        if (a.work_cycles != b.work_cycles) {
            return a.work_cycles > b.work_cycles;
        }
        if (a.start != b.start) {
            return a.start < b.start;
        }
        return ranks[a.kernel] < ranks[b.kernel];
    });
    std::vector<KernelWork> result;
    result.reserve(rows.size());
    for (const FinishedRow& row : rows) {
        KernelWork work;
        work.operation = names.name(row.kernel).first;
        work.kernel = names.name(row.kernel).second;
        work.samples = row.samples;
        work.tiles = row.tiles;
        work.work_cycles = row.work_cycles;
        work.maximum_cycles = row.maximum_cycles;
        work.start = row.start;
        work.end = row.end;
        result.push_back(std::move(work));
    }
    return result;
}

namespace {

// One row of `kernel_work` while its entries are added. Entries come in any
// order and may be longer than a counter's range, unlike the walk's samples.
struct KernelRow {
    std::uint32_t kernel = 0;
    std::uint64_t samples = 0;
    std::uint64_t work_cycles = 0;
    std::uint64_t maximum_cycles = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    DistinctTiles tiles;

    void add(const SampleEntry& entry) {
        // The first sample sets the window, since the zero defaults would otherwise keep `start`
        // at 0 through the `min` below.
        if (samples == 0) {
            start = entry.start;
            end = entry.end;
        }
        const std::uint64_t cycles = entry.end - entry.start;
        ++samples;
        work_cycles += cycles;
        maximum_cycles = std::max(maximum_cycles, cycles);
        start = std::min(start, entry.start);
        end = std::max(end, entry.end);
        // Tiles come in any order, so they are deduplicated by number.
        tiles.add(entry.tile, entry.tile, false);
    }
};

}  // namespace

std::vector<KernelWork> kernel_work(std::span<const SampleEntry> samples) {
    KernelNames names;
    std::vector<KernelRow> rows;
    for (const SampleEntry& entry : samples) {
        const std::uint32_t id = names.id_of(entry.step->operation, entry.step->kernel);
        // Ids are handed out in order of first sight, so a new id equals the row count and `rows`
        // stays indexed by id.
        if (id == rows.size()) {
            rows.emplace_back().kernel = id;
        }
        rows[id].add(entry);
    }
    std::vector<FinishedRow> finished_rows;
    finished_rows.reserve(rows.size());
    for (KernelRow& row : rows) {
        finished_rows.push_back(FinishedRow{row.kernel, row.samples, row.tiles.count(false),
                                            row.work_cycles, row.maximum_cycles, row.start,
                                            row.end});
    }
    // The ranks are taken after every name has been seen, so they cover every id in the rows.
    return finish_rows(std::move(finished_rows), names, names.ranks());
}

std::uint32_t PhaseKernelRows::indexed_row(std::uint32_t phase,
                                           const quarn_package::profile::ProfileStep& step,
                                           KernelNames& names) {
    // Phases come in any order, so the list grows to reach `phase`, leaving empty lists for the
    // phases between.
    if (phase >= by_phase_.size()) {
        by_phase_.resize(std::size_t{phase} + 1);
    }
    const std::uint32_t kernel = names.id_of(step.operation, step.kernel);
    // Phase in the high word and kernel id in the low one give each pair its own key; e.g. phase
    // 2, kernel 5 gives 0x200000005.
    const std::uint64_t key = (std::uint64_t{phase} << 32U) | kernel;
    // A new key takes the next row number; the row, its tile set and the phase's list grow
    // together, keeping `rows_` and `tiles_` parallel.
    const auto [found, fresh] = index_.try_emplace(key, static_cast<std::uint32_t>(rows_.size()));
    if (fresh) {
        rows_.emplace_back().kernel = kernel;
        tiles_.emplace_back();
        by_phase_[phase].push_back(found->second);
    }
    return found->second;
}

std::vector<FinishedRow> PhaseKernelRows::finished(std::uint32_t phase) {
    std::vector<FinishedRow> result;
    const std::span<const std::uint32_t> rows = rows_of(phase);
    result.reserve(rows.size());
    for (const std::uint32_t index : rows) {
        const KernelRowTally& row = rows_[index];
        FinishedRow done;
        done.kernel = row.kernel;
        done.samples = row.samples;
        // With unique physical tiles each visit is a distinct tile, so the visit count serves;
        // otherwise `tiles_` holds what `add_tile` noted.
        done.tiles = unique_tiles_ ? row.visits : tiles_[index].count(false);
        done.work_cycles = row.work_cycles;
        done.maximum_cycles = row.maximum_cycles;
        done.start = row.start;
        done.end = row.end;
        result.push_back(done);
    }
    return result;
}

}  // namespace quarn_profile::detail
