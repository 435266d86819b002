// The in-memory form of one captured profile: the only input of every analysis.
//
// Records are plain values with public fields. No analysis modifies, copies or
// retains a report; results copy out the strings and numbers they need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn_package::profile {

// What sort of step a sample is an occurrence of. The codes are those of the
// capture format and never change.
enum class StepKind : std::uint16_t {
    Exchange = 0,
    Compute = 1,
    Synchronization = 2,
    Idle = 3,
};

// The role a tile plays during one activity interval of an exchange.
enum class ExchangeActivityKind : std::uint16_t {
    Send = 0,
    Receive = 1,
    PartnerBusy = 2,
};

// One name/value annotation of a step. Numbers are carried as decimal text;
// names may repeat within one step.
struct ProfileMetadata {
    std::string name;
    std::string value;

    friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

// One interval of activity inside an exchange step. `start_cycle` and
// `end_cycle` (exclusive) count cycles from the start of the step: they are not
// counter readings and never wrap. `fanout` and `paired` are carried for
// callers; no analysis reads them.
struct ProfileExchangeActivity {
    std::uint16_t fanout = 0;
    bool paired = false;
    ExchangeActivityKind kind = ExchangeActivityKind::Send;
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;

    friend bool operator==(const ProfileExchangeActivity&,
                           const ProfileExchangeActivity&) = default;
};

// The static description of a profiled step.
//
// `local_index` is carried for callers only. The pair (`epoch`, `phase`)
// identifies one occurrence of a phase. `kernel` is empty for a step that runs
// no kernel. `exchange_event_cycles` is the scheduled exchange length in
// cycles, 0 when none was scheduled.
struct ProfileStep {
    std::uint32_t local_index = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::string operation;
    StepKind kind = StepKind::Exchange;
    std::string kernel;
    std::vector<ProfileMetadata> metadata;
    std::vector<ProfileExchangeActivity> exchange_activities;
    std::uint32_t exchange_event_cycles = 0;

    friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

// One occurrence of a step on one tile, stamped with two readings of the
// tile's wrapping 32-bit cycle counter. `end_cycle` may be numerically below
// `start_cycle`: the counter wrapped once during the sample.
struct CycleSample {
    ProfileStep step;
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;

    friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

// The samples of one physical tile, in capture order (the first is the
// tile's entry sample). The list may be empty.
struct TileProfile {
    std::uint32_t physical_tile = 0;
    std::vector<CycleSample> samples;

    friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

// One captured profile. `clock_hz` converts cycles to milliseconds; 0 is
// accepted and makes every millisecond figure 0.0. Tile order matters: the
// first tile with a sample supplies the cycle origin's reference reading.
struct ProfileReport {
    std::uint64_t clock_hz = 0;
    std::vector<TileProfile> tiles;

    friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

// A profile with every distinct step stored once.
//
// Captures repeat a handful of steps millions of times; the compact form keeps
// them in one table and lets every sample name its step by index, so a large
// profile costs 12 bytes per sample instead of a full step copy. Readers
// produce this form and every analysis takes it directly, deciding what
// depends on a step once per table entry rather than once per sample;
// `expand` and `compact` (quarn_profile/compact.hpp) convert between the two
// forms.

// One sample: `step` indexes `CompactProfile::steps`; the readings are those of
// `CycleSample` (the counter may wrap between them).
struct CompactSample {
    std::uint32_t step = 0;
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;

    friend bool operator==(const CompactSample&, const CompactSample&) = default;
};
static_assert(sizeof(CompactSample) == 12, "a compact sample is three packed 32-bit words");

// The samples of one physical tile in capture order, as in `TileProfile`.
struct CompactTile {
    std::uint32_t physical_tile = 0;
    std::vector<CompactSample> samples;

    friend bool operator==(const CompactTile&, const CompactTile&) = default;
};

// `clock_hz` and tile order mean what they mean in `ProfileReport`. Every
// sample's `step` must be below `steps.size()`; a profile that breaks this
// cannot be expanded (see `find_bad_step_index`). Steps need not be distinct
// and a step that no sample names is allowed.
struct CompactProfile {
    std::uint64_t clock_hz = 0;
    std::vector<ProfileStep> steps;
    std::vector<CompactTile> tiles;

    friend bool operator==(const CompactProfile&, const CompactProfile&) = default;
};

}  // namespace quarn_package::profile
