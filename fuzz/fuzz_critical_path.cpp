// Profiles decoded from arbitrary bytes through the critical path and the
// candidate runs made from them. The report must keep the properties every
// report keeps (tests/critical_path_properties.hpp) on either profile form,
// with the profile's own timeline or one the bytes choose, and the general
// way and the rounds (where they apply) must give it; a candidate run
// keeps the base's steps, tiles and samples, and no change gives the base.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "critical_path/two_ways.hpp"
#include "critical_path_properties.hpp"
#include "fuzz_check.hpp"
#include "profile_decoder.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/critical_path.hpp"
#include "quarn_synth/candidate_run.hpp"

namespace {

using quarn_fuzz::require;
using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;

// Builds the path from the expanded report and checks it against the shared properties. It then
// requires the same result from the compact form, from the general way and, where they apply, from
// the rounds. The timeline_start given to broken_property must be the one in the options, so that
// a byte-chosen start is checked against the start the path was computed with.
void check_report(const CompactProfile& profile, const ProfileReport& report,
                  const quarn_profile::CriticalPathOptions& options) {
    const auto path = quarn_profile::critical_path(report, options);
    // broken_property yields nullptr when every property holds; otherwise its text names the
    // broken one and becomes the failure message.
    const char* broken =
        quarn_test::broken_property(path, report.tiles.size(), options.timeline_start);
    if (broken != nullptr) {
        require(false, broken);
    }
    require(quarn_profile::critical_path(profile, options) == path,
            "the critical path agrees on both forms");
    require(quarn_profile::detail::critical_path_in_general(profile, options) == path,
            "the general way gives the critical path");
    // The rounds return an empty optional where they do not apply, so only a present result is
    // compared with the path; the compact form must then give the same optional, empty or not.
    const auto in_rounds = quarn_profile::detail::critical_path_in_rounds(report, options);
    require(!in_rounds || *in_rounds == path, "the rounds give the critical path");
    require(quarn_profile::detail::critical_path_in_rounds(profile, options) == in_rounds,
            "the rounds agree on both forms");
}

// Bytes are consumed in a fixed order (seed, then 0 to 3 kernel changes, then 0 to 3 late tiles),
// so one input always replays the same changes.
quarn_synth::CandidateChanges decode_changes(FuzzedDataProvider& in) {
    quarn_synth::CandidateChanges changes;
    changes.seed = in.ConsumeIntegral<std::uint64_t>();
    const int kernels = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < kernels; ++i) {
        // Each kernel change pairs a name from the fixed kernel list with a signed amount in
        // [-150, 300], so changes that shorten work and changes that lengthen it are both drawn.
        changes.kernels.push_back({quarn_fuzz::one_of(in, quarn_fuzz::kernels),
                                   in.ConsumeIntegralInRange<std::int32_t>(-150, 300)});
    }
    const int tiles = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < tiles; ++i) {
        // Tile indices run from 0 to 6 whatever the profile's tile count, so a change can name a
        // tile the profile may not hold.
        changes.late_tiles.push_back(
            {in.ConsumeIntegralInRange<std::uint32_t>(0, 6), quarn_fuzz::cycles(in, 100)});
    }
    return changes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // One draw in sixteen asks the decoder to place a step index past the table.
    const bool bad_index = in.ConsumeIntegralInRange(0, 15) == 0;
    const CompactProfile profile = quarn_fuzz::decode_profile(in, bad_index);
    // The request alone is not enough: only when find_bad_step_index confirms a bad index do both
    // entry points have to throw std::out_of_range. The run then stops, since expand would throw
    // as well.
    if (bad_index && quarn_profile::find_bad_step_index(profile)) {
        require(
            quarn_fuzz::throws_out_of_range([&] { return quarn_profile::critical_path(profile); }),
            "the critical path refuses a bad step index");
        require(quarn_fuzz::throws_out_of_range(
                    [&] { return quarn_synth::candidate_run(profile, {}); }),
                "a candidate run refuses a bad step index");
        return 0;
    }
    const ProfileReport report = quarn_profile::expand(profile);
    // The profile's own timeline is checked once with a per-tile clock and once with a shared
    // clock, both with default options otherwise.
    for (const bool shared_clock : {false, true}) {
        quarn_profile::CriticalPathOptions options;
        options.shared_clock = shared_clock;
        check_report(profile, report, options);
    }
    quarn_profile::CriticalPathOptions chosen;
    // A timeline and a start chosen by the bytes replace the profile's own, so that properties
    // tied to timeline_start are tested away from its default.
    chosen.timeline =
        quarn_profile::Timeline{in.ConsumeIntegral<std::uint32_t>(), quarn_fuzz::cycles(in, 60)};
    chosen.timeline_start = quarn_fuzz::cycles(in, 200);
    check_report(profile, report, chosen);

    // An empty set of changes must reproduce the base exactly, samples' cycles included.
    require(quarn_synth::candidate_run(profile, {}) == profile, "no change gives the base");
    const CompactProfile candidate = quarn_synth::candidate_run(profile, decode_changes(in));
    require(candidate.steps == profile.steps && candidate.tiles.size() == profile.tiles.size(),
            "a candidate keeps the base's steps and tiles");
    // A candidate may change cycle counts, but never how many samples a tile has, its physical
    // tile, or the step each sample points at.
    for (std::size_t t = 0; t < profile.tiles.size(); ++t) {
        require(candidate.tiles[t].samples.size() == profile.tiles[t].samples.size() &&
                    candidate.tiles[t].physical_tile == profile.tiles[t].physical_tile,
                "a candidate keeps every tile's samples");
        for (std::size_t s = 0; s < profile.tiles[t].samples.size(); ++s) {
            require(candidate.tiles[t].samples[s].step == profile.tiles[t].samples[s].step,
                    "a candidate keeps every sample's step");
        }
    }
    // The candidate goes through the same report checks, with default options.
    check_report(candidate, quarn_profile::expand(candidate), {});
    return 0;
}
