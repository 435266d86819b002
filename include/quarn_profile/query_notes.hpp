// What a query's figures leave out or take on trust, for the person reading
// them: the cycles cut from the front of the timeline and the matched samples
// lost with them, and the useful-work annotations that were ignored or that
// claim more work than the sample lasted. The query's own results stay as
// they are; these notes explain them.
#pragma once

#include <cstdint>

#include "quarn_package/profile.hpp"
#include "quarn_profile/query.hpp"

namespace quarn_profile {

struct QueryNotes {
    // The initial entry span cut from the front of the timeline, in cycles;
    // 0 with `shared_clock`.
    std::uint64_t cropped_cycles = 0;
    // Samples that pass the query's step and tile filters but lie entirely
    // inside the cropped span, so that the query leaves them out.
    std::uint64_t matched_samples_in_crop = 0;
    // Matched samples whose step carries a "usefulCycles" or
    // "physicalWorkCycles" entry that the query ignores: the other figure is
    // missing, a figure is not a non-negative number, or the useful figure
    // exceeds the physical one.
    std::uint64_t ignored_work_annotations = 0;
    // Matched whole (uncut) samples with usable annotations whose declared
    // useful cycles exceed the sample's length: their useful cycles count in
    // full while their estimated work is the length, so a useful utilisation
    // above 1 follows.
    std::uint64_t useful_cycles_beyond_sample = 0;

    friend bool operator==(const QueryNotes&, const QueryNotes&) = default;
};

// The notes of `query(profile, query)`, over the same samples with the same
// time base. Grouping, ordering and limits play no part. A compact sample
// with a bad step index throws std::out_of_range, as the query does.
QueryNotes query_notes(const quarn_package::profile::ProfileReport& report, const Query& query);
QueryNotes query_notes(const quarn_package::profile::CompactProfile& profile, const Query& query);

// The notes of `query(profile, query, timeline)`.
QueryNotes query_notes(const quarn_package::profile::ProfileReport& report, const Query& query,
                       const Timeline& timeline);
QueryNotes query_notes(const quarn_package::profile::CompactProfile& profile, const Query& query,
                       const Timeline& timeline);

}  // namespace quarn_profile
