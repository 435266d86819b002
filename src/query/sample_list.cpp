/*
 * Turns a `SampleList`'s kept candidates into owned `SampleRecord`s in listing order. Each step's
 * kind, operation, kernel and metadata are copied out of the profile, so the records no longer
 * refer into it.
 */
#include "query/sample_list.hpp"

#include <string>

#include "quarn_profile/time_base.hpp"

namespace quarn_profile::detail::query_pass {

SampleRecord sample_record(Candidate candidate) {
    const quarn_package::profile::ProfileStep& step = *candidate.step;
    SampleRecord record;
    record.physical_tile = candidate.tile;
    record.offset = candidate.offset;
    record.duration = candidate.duration;
    record.phase = step.phase;
    record.epoch = step.epoch;
    record.kind = std::string(kind_name(step.kind));
    record.operation = step.operation;
    record.kernel = step.kernel;
    record.metadata.reserve(step.metadata.size());
    for (const auto& entry : step.metadata) {
        record.metadata.push_back(MetadataEntry{entry.name, entry.value});
    }
    return record;
}

std::vector<SampleRecord> SampleList::records() {
    // `sort_heap` sorts ascending under `listed_before`, which yields listing order with the
    // longest sample first.
    std::sort_heap(kept_.begin(), kept_.end(), listed_before);
    std::vector<SampleRecord> records;
    records.reserve(kept_.size());
    for (const Ranked& ranked : kept_) {
        records.push_back(sample_record(ranked.candidate));
    }
    // The sorted entries no longer form a heap, so the list is emptied.
    kept_.clear();
    return records;
}

}  // namespace quarn_profile::detail::query_pass
