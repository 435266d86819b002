// The samples a query lists: the longest matched samples, kept while the pass
// runs and copied out of the profile at the end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quarn_package/profile.hpp"
#include "quarn_profile/query.hpp"

namespace quarn_profile::detail::query_pass {

// A matched sample that may be listed. Refers into the profile being queried
// and lives only during one query; `offset` and `duration` are its placement
// after the crop.
struct Candidate {
    std::uint32_t tile = 0;
    std::uint64_t offset = 0;
    std::uint32_t duration = 0;
    const quarn_package::profile::ProfileStep* step = nullptr;
};

// The listed row of a candidate: its placement and copies of its step's
// fields. `candidate.step` must point to a live step.
SampleRecord sample_record(Candidate candidate);

// The listed samples: the first `limit` candidates in listing order (longest
// first, then by tile, then by offset, then in the order offered), kept in a
// heap whose top is the last of them, so that a pass over millions of
// matches costs a comparison each and never holds more than `limit`.
class SampleList {
  public:
    explicit SampleList(std::uint64_t limit) : limit_(limit) {}

    bool wanted() const noexcept { return limit_ > 0; }

    void offer(const Candidate& candidate) {
        const Ranked next{candidate, seen_++};
        if (kept_.size() < limit_) {
            kept_.push_back(next);
            std::push_heap(kept_.begin(), kept_.end(), listed_before);
        } else if (listed_before(next, kept_.front())) {
            std::pop_heap(kept_.begin(), kept_.end(), listed_before);
            kept_.back() = next;
            std::push_heap(kept_.begin(), kept_.end(), listed_before);
        }
    }

    // The records of the kept candidates in listing order; empties the list.
    std::vector<SampleRecord> records();

  private:
    struct Ranked {
        Candidate candidate;
        std::uint64_t visited = 0;  // offering order, the last tie-breaker
    };

    static bool listed_before(const Ranked& left, const Ranked& right) noexcept {
        const Candidate& a = left.candidate;
        const Candidate& b = right.candidate;
        if (a.duration != b.duration) {
            return a.duration > b.duration;
        }
        if (a.tile != b.tile) {
            return a.tile < b.tile;
        }
        if (a.offset != b.offset) {
            return a.offset < b.offset;
        }
        return left.visited < right.visited;
    }

    std::uint64_t limit_ = 0;
    std::uint64_t seen_ = 0;
    std::vector<Ranked> kept_;
};

}  // namespace quarn_profile::detail::query_pass
