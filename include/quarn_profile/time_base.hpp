// The common cycle timeline of a profile.
//
// Every tile stamps its samples with its own wrapping 32-bit counter. The
// analyses place samples on one 64-bit timeline counted from the profile's
// cycle origin, optionally less a crop cut from its front.
#pragma once

#include <cstdint>
#include <string_view>

#include "quarn_package/profile.hpp"

namespace quarn_profile {

// Cycles from `start` to `end` of a counter that wraps modulo 2^32: a reading
// pair whose end lies numerically below its start has wrapped once.
constexpr std::uint32_t counter_distance(std::uint32_t start, std::uint32_t end) noexcept {
    return end - start;
}

// The sample's length in cycles, modulo 2^32. Equal readings give 0.
constexpr std::uint32_t duration(const quarn_package::profile::CycleSample& sample) noexcept {
    return counter_distance(sample.start_cycle, sample.end_cycle);
}

// The same for a sample of the compact form.
constexpr std::uint32_t duration(const quarn_package::profile::CompactSample& sample) noexcept {
    return counter_distance(sample.start_cycle, sample.end_cycle);
}

// The earliest first-sample start of all tiles, judged within plus or minus
// 2^31 cycles of the first tile that has a sample, so that a tile starting just
// before a counter wrap counts as earlier than one starting just after it.
// Tiles without samples take no part; 0 when no tile has a sample.
std::uint32_t cycle_origin(const quarn_package::profile::ProfileReport& report) noexcept;

// The same for the compact form; equal to `cycle_origin(expand(profile))`.
// Reads no step index.
std::uint32_t cycle_origin(const quarn_package::profile::CompactProfile& profile) noexcept;

// The distance from `shared_base` to the latest first-sample start (counter
// arithmetic modulo 2^32): the stretch at the front of the profile during which
// some tiles had not started recording yet. 0 when no tile has a sample.
std::uint64_t initial_sample_entry_span(const quarn_package::profile::ProfileReport& report,
                                        std::uint32_t shared_base) noexcept;

// The same for the compact form; reads no step index.
std::uint64_t initial_sample_entry_span(const quarn_package::profile::CompactProfile& profile,
                                        std::uint32_t shared_base) noexcept;

// The timeline an analysis places samples on: cycles counted from `origin`,
// less `crop` cycles cut from its front (saturating at 0).
struct Timeline {
    std::uint32_t origin = 0;
    std::uint64_t crop = 0;

    friend bool operator==(const Timeline&, const Timeline&) = default;
};

// The timeline the analyses choose for `report`: its `cycle_origin` and, unless
// `shared_clock`, its `initial_sample_entry_span` as the crop. An analysis of
// some of a profile's samples stays on the whole profile's positions when it
// is given this timeline of the whole profile.
Timeline analysis_timeline(const quarn_package::profile::ProfileReport& report,
                           bool shared_clock) noexcept;

// The same for the compact form; reads no step index.
Timeline analysis_timeline(const quarn_package::profile::CompactProfile& profile,
                           bool shared_clock) noexcept;

// `cycles` in milliseconds at `clock_hz`, multiplied before dividing; 0.0 when
// `clock_hz` is 0.
double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) noexcept;

// "exchange", "compute", "synchronization" or "idle"; "unknown" for a code
// outside the enumeration.
std::string_view kind_name(quarn_package::profile::StepKind kind) noexcept;

// The lower-case name of the sample's step kind.
std::string_view kind_name(const quarn_package::profile::CycleSample& sample) noexcept;

// Where one sample lies on the timeline.
//
// `raw_offset`/`raw_end` count from the origin; `offset`/`end` additionally
// subtract the crop, saturating at 0. `cropped_duration` is `end - offset`: 0
// for a sample that ends at or before the crop point, less than the sample's
// own duration for a sample cut by it.
struct SamplePlacement {
    std::uint64_t raw_offset = 0;
    std::uint64_t raw_end = 0;
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    std::uint32_t cropped_duration = 0;
};

// Places a sample that started at counter reading `start_cycle` and lasted
// `length` cycles, with origin `base` and crop `crop`.
constexpr SamplePlacement place_interval(std::uint32_t start_cycle, std::uint32_t length,
                                         std::uint32_t base, std::uint64_t crop) noexcept {
    SamplePlacement placement;
    placement.raw_offset = counter_distance(base, start_cycle);
    placement.raw_end = placement.raw_offset + length;
    placement.offset = placement.raw_offset > crop ? placement.raw_offset - crop : 0;
    placement.end = placement.raw_end > crop ? placement.raw_end - crop : 0;
    // Both ends lie below 2^33 and the cut never lengthens a sample, so the
    // difference fits the counter width.
    placement.cropped_duration = static_cast<std::uint32_t>(placement.end - placement.offset);
    return placement;
}

// End of public API. Implementation details follow.

namespace detail {

// Places `sample` with origin `base` and crop `crop` (0 keeps the full
// timeline).
//
// Visible for testing: the tests' models place whole samples.
constexpr SamplePlacement place_sample(const quarn_package::profile::CycleSample& sample,
                                       std::uint32_t base, std::uint64_t crop) noexcept {
    return place_interval(sample.start_cycle, duration(sample), base, crop);
}

}  // namespace detail
}  // namespace quarn_profile
