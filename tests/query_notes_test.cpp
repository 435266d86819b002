#include "quarn_profile/query_notes.hpp"

#include <gtest/gtest.h>

#include "profile_builder.hpp"
#include "quarn_profile/compact.hpp"

namespace {

using quarn_profile::Query;
using quarn_profile::QueryNotes;
using namespace quarn_test;

// Tile 1 starts recording 10 cycles after tile 0, so 10 cycles are cropped:
// tile 0's first sample lies inside them, its second is cut by them.
ProfileReport annotated_profile() {
    const auto work = [](CycleSample s, const char* useful, const char* physical) {
        return with_metadata(std::move(s),
                             {{"usefulCycles", useful}, {"physicalWorkCycles", physical}});
    };
    return report(
        1000, {tile(0, {with_kernel(sample(StepKind::Compute, 100, 105), "k"),
                        work(with_kernel(sample(StepKind::Compute, 105, 130), "k"), "50", "60"),
                        with_kernel(sample(StepKind::Compute, 130, 140), "other")}),
               tile(1, {work(with_kernel(sample(StepKind::Compute, 110, 120), "k"), "40", "40"),
                        work(with_kernel(sample(StepKind::Compute, 120, 130), "k"), "x", "40"),
                        with_metadata(with_kernel(sample(StepKind::Compute, 130, 140), "k"),
                                      {{"usefulCycles", "3"}}),
                        work(with_kernel(sample(StepKind::Compute, 140, 150), "k"), "9", "5"),
                        work(with_kernel(sample(StepKind::Compute, 150, 160), "k"), "4", "5")})});
}

TEST(QueryNotes, CropAndWorkAnnotationsOnBothForms) {
    struct Case {
        const char* what;
        Query query;
        QueryNotes expected;
    };
    Query kernel_k;
    kernel_k.kernel = "k";
    Query shared = kernel_k;
    shared.shared_clock = true;
    Query other;
    other.kernel = "other";
    Query tile_0 = kernel_k;
    tile_0.tiles = {0};
    Query late;
    late.at_offset = 45;
    const Case cases[] = {
        // In the crop: tile 0's first sample. Ignored: "x", a missing
        // physical figure, useful above physical. Beyond the sample: 40 useful
        // cycles in 10; tile 0's 50 in 25 is cut and so does not count.
        {"every sample", Query{}, {10, 1, 3, 1}},
        {"kernel k", kernel_k, {10, 1, 3, 1}},
        {"shared clock keeps the crop's samples", shared, {0, 0, 3, 2}},
        {"step filter", other, {10, 0, 0, 0}},
        {"tile filter", tile_0, {10, 1, 0, 0}},
        {"offset filter leaves the crop count alone", late, {10, 1, 0, 0}},
    };
    const ProfileReport profile = annotated_profile();
    const auto compact_profile = quarn_profile::compact(profile);
    for (const auto& c : cases) {
        EXPECT_EQ(quarn_profile::query_notes(profile, c.query), c.expected) << c.what;
        EXPECT_EQ(quarn_profile::query_notes(compact_profile, c.query), c.expected) << c.what;
    }
}

TEST(QueryNotes, EmptyProfileAndBadStepIndex) {
    EXPECT_EQ(quarn_profile::query_notes(ProfileReport{}, Query{}), QueryNotes{});
    auto bad = quarn_profile::compact(annotated_profile());
    bad.tiles[0].samples[0].step = 99;
    EXPECT_THROW(quarn_profile::query_notes(bad, Query{}), std::out_of_range);
}

}  // namespace
