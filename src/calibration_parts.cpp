/*
 * Builds calibration databases in two stages so that profiles can be gathered piecewise.
 * partial_calibration reduces a batch of profiles to a CalibrationPartial holding, per key, a
 * histogram of cycle counts sorted by cycles with each value once. merge_partials combines two
 * partials by walking both key-sorted measurement lists together. finish_calibration turns one
 * partial into per-key sample counts, extremes, median and 95th percentile. A partial carries its
 * profile count and whether clock rates disagree, and only finish_calibration reports those as
 * errors, so merging never fails.
 */
#include "quarn_profile/calibration_parts.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "calibration/runs.hpp"
#include "quarn_profile/statistics.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;

namespace {

// Yields the multiset's runs as a histogram sorted ascending by cycles with no cycle value twice,
// the form merge_histograms and cycles_at_rank rely on.
std::vector<CycleCount> histogram_of(const detail::CycleMultiset& runs) {
    std::vector<CycleCount> histogram;
    runs.for_each([&](std::uint32_t cycles, std::uint64_t times) {
        histogram.push_back(CycleCount{cycles, times});
    });
    std::sort(histogram.begin(), histogram.end(),
              [](const CycleCount& a, const CycleCount& b) { return a.cycles < b.cycles; });
    // The multiset lists values outside its counting window one run at a
    // time, so a value may come more than once.
    std::size_t kept = 0;
    // Compacts in place: the first `kept` entries are final, and an entry whose cycles equal the
    // last kept one adds its count there; for example (7,1),(7,2),(9,1) becomes (7,3),(9,1).
    for (const CycleCount& entry : histogram) {
        if (kept > 0 && histogram[kept - 1].cycles == entry.cycles) {
            histogram[kept - 1].count += entry.count;
        } else {
            histogram[kept++] = entry;
        }
    }
    histogram.resize(kept);
    return histogram;
}

// The clock comes from the first profile, and clocks_differ turns true once any later profile has
// another rate; with no profiles the clock stays unset.
template <typename Profile>
CalibrationPartial partial_of(std::span<const Profile> profiles) {
    CalibrationPartial partial;
    partial.profiles = profiles.size();
    for (const Profile& profile : profiles) {
        if (!partial.clock_hz) {
            partial.clock_hz = profile.clock_hz;
        }
        partial.clocks_differ = partial.clocks_differ || profile.clock_hz != *partial.clock_hz;
    }
    detail::RunTable table;
    detail::collect_runs(profiles, table);
    partial.measurements.reserve(table.runs.size());
    // merge_partials walks measurements as a list sorted by key with no key twice; the order here
    // is the iteration order of table.index, whose values index table.runs.
    for (const auto& [key, run] : table.index) {
        partial.measurements.push_back(PartialMeasurement{key, histogram_of(table.runs[run])});
    }
    return partial;
}

// Merges two histograms sorted by cycles, adding the counts of a cycle value both hold:
// (10,2),(20,1) with (20,3),(30,1) gives (10,2),(20,4),(30,1). Once one side runs out, the other's
// remainder is appended unchanged.
std::vector<CycleCount> merge_histograms(const std::vector<CycleCount>& a,
                                         const std::vector<CycleCount>& b) {
    std::vector<CycleCount> merged;
    merged.reserve(a.size() + b.size());
    auto left = a.begin();
    auto right = b.begin();
    while (left != a.end() && right != b.end()) {
        if (left->cycles < right->cycles) {
            merged.push_back(*left++);
        } else if (right->cycles < left->cycles) {
            merged.push_back(*right++);
        } else {
            merged.push_back(CycleCount{left->cycles, left->count + right->count});
            ++left;
            ++right;
        }
    }
    merged.insert(merged.end(), left, a.end());
    merged.insert(merged.end(), right, b.end());
    return merged;
}

// The cycles at 0-based rank `rank` of a histogram holding more runs than
// that.
std::uint32_t cycles_at_rank(const std::vector<CycleCount>& histogram, std::uint64_t rank) {
    // Subtracts each entry's count until the rank falls inside an entry: for (10,2),(20,4), rank 3
    // passes the two runs of 10 and lands at offset 1 among the 20s.
    for (const CycleCount& entry : histogram) {
        if (rank < entry.count) {
            return entry.cycles;
        }
        rank -= entry.count;
    }
    // A rank at or past the total yields the largest cycles, and an empty histogram yields 0.
    return histogram.empty() ? 0 : histogram.back().cycles;
}

}  // namespace

CalibrationPartial partial_calibration(std::span<const CompactProfile> profiles) {
    return partial_of(profiles);
}

CalibrationPartial partial_calibration(std::span<const ProfileReport> reports) {
    return partial_of(reports);
}

// Both partials are taken by value so their measurements can be moved out. The merge expects each
// list sorted by key with unique keys and keeps that order. The clock is the first one set; clocks
// differ if either side already says so or both have clocks that disagree.
CalibrationPartial merge_partials(CalibrationPartial first, CalibrationPartial second) {
    CalibrationPartial merged;
    merged.profiles = first.profiles + second.profiles;
    merged.clock_hz = first.clock_hz ? first.clock_hz : second.clock_hz;
    merged.clocks_differ =
        first.clocks_differ || second.clocks_differ ||
        (first.clock_hz && second.clock_hz && *first.clock_hz != *second.clock_hz);
    // The larger size is only a lower bound on the result, which may still grow.
    merged.measurements.reserve(std::max(first.measurements.size(), second.measurements.size()));
    auto left = first.measurements.begin();
    auto right = second.measurements.begin();
    while (left != first.measurements.end() && right != second.measurements.end()) {
        if (left->key < right->key) {
            merged.measurements.push_back(std::move(*left++));
        } else if (right->key < left->key) {
            merged.measurements.push_back(std::move(*right++));
        } else {
            // On an equal key the left measurement keeps its key and takes the merged histogram,
            // and the right one is dropped.
            left->cycles = merge_histograms(left->cycles, right->cycles);
            merged.measurements.push_back(std::move(*left++));
            ++right;
        }
    }
    merged.measurements.insert(merged.measurements.end(), std::make_move_iterator(left),
                               std::make_move_iterator(first.measurements.end()));
    merged.measurements.insert(merged.measurements.end(), std::make_move_iterator(right),
                               std::make_move_iterator(second.measurements.end()));
    return merged;
}

CalibrationResult finish_calibration(const CalibrationPartial& partial, std::string_view target,
                                     std::string_view build_id) {
    // The profile count is checked before the clocks, so an empty partial always gives the
    // no-profiles error.
    if (partial.profiles == 0) {
        return detail::no_profiles_error();
    }
    if (partial.clocks_differ) {
        return detail::clocks_differ_error();
    }
    CalibrationDatabase database;
    database.target = target;
    database.build_id = build_id;
    database.clock_hz = partial.clock_hz.value_or(0);
    database.measurements.reserve(partial.measurements.size());
    for (const PartialMeasurement& part : partial.measurements) {
        CalibrationMeasurement measurement;
        measurement.key = part.key;
        for (const CycleCount& entry : part.cycles) {
            measurement.samples += entry.count;
        }
        // Histograms are sorted by cycles, so the ends are the minimum and maximum; an empty
        // histogram leaves them at their defaults, and both percentiles come out 0.
        if (!part.cycles.empty()) {
            measurement.minimum_cycles = part.cycles.front().cycles;
            measurement.maximum_cycles = part.cycles.back().cycles;
        }
        measurement.median_cycles =
            cycles_at_rank(part.cycles, percentile_rank(measurement.samples, 50));
        measurement.p95_cycles =
            cycles_at_rank(part.cycles, percentile_rank(measurement.samples, 95));
        database.measurements.push_back(std::move(measurement));
    }
    return database;
}

}  // namespace quarn_profile
